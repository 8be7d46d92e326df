/*
 * Tests the SSE reader's two entry points: sse_buffer_push followed by repeated next_sse_event,
 * and sse_feed with a per-event handler. Both run against one shared table of streams and expected
 * events. Whole-stream results pin down the parsing rules: line terminators, field names, one
 * removed space, white-space trimming, UTF-8 replacement and fields resetting between events.
 * Split tests check that where chunk boundaries fall changes neither the events nor the bytes left
 * buffered. Further tests cover a handler that stops early, a final LF, the overflow limit and
 * storage shrinking after a large event.
 */
#include "sse/reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvanelle::sse {
namespace {

// Pulls events until the first non-event result. Table streams never reach the overflow limit, so
// an overflow here is a failure.
std::vector<SseEvent> drain(SseBuffer& b) {
  std::vector<SseEvent> out;
  while (true) {
    auto r = next_sse_event(b);
    if (auto* ev = std::get_if<SseEvent>(&r)) {
      out.push_back(std::move(*ev));
      continue;
    }
    EXPECT_FALSE(std::holds_alternative<SseOverflow>(r));
    return out;
  }
}

// The events of one chunk through sse_feed, as owned copies.
std::vector<SseEvent> feed(SseBuffer& b, std::string_view chunk) {
  std::vector<SseEvent> out;
  auto r = sse_feed(b, chunk, [&](const SseEventView& v) {
    out.push_back(to_event(v));
    return true;
  });
  // The handler always returns true and no input overflows, so sse_feed must end with NoEventYet.
  EXPECT_TRUE(std::holds_alternative<NoEventYet>(r));
  return out;
}

std::vector<SseEvent> read_whole(std::string_view stream) {
  auto b = sse_buffer_new(stream_buffer_capacity);
  sse_buffer_push(b, stream);
  return drain(b);
}

// Absent fields are nullopt, which tests tell apart from an empty string (see "bare id and
// event").
SseEvent ev(std::optional<std::string> id, std::optional<std::string> event, std::optional<std::string> data) {
  return SseEvent{std::move(id), std::move(event), std::move(data)};
}

struct Case {
  std::string name;
  std::string stream;
  std::vector<SseEvent> events;
};

const std::vector<Case>& cases() {
  // In the worked example, the second id replaces the first and the retry line adds no field. The
  // two data lines are joined by LF, and only one leading space is dropped from " second". A blank
  // line with no fields still yields an all-empty event. A line starting with "Data" or with a BOM
  // is ignored.
  static const std::vector<Case> c = {
      {"worked example",
       ": keep-alive\nid:  41\nevent: update\nid: 42\ndata: first\nretry: 500\ndata:  second\n\n",
       {ev("42", "update", "first\n second")}},
      {"crlf terminators", "id: 1\r\ndata: a\r\n\r\ndata: b\r\n\r\n", {ev("1", {}, "a"), ev({}, {}, "b")}},
      {"mixed terminator lf cr lf", "data: x\n\r\ndata: y\n\n", {ev({}, {}, "x"), ev({}, {}, "y")}},
      {"lone cr never ends an event", "data: a\r\rdata: b\r\r", {}},
      {"lone cr inside a line is kept", "data: a\rb\n\n", {ev({}, {}, "a\rb")}},
      {"blank line first", "\n\ndata: z\n\n", {ev({}, {}, {}), ev({}, {}, "z")}},
      {"comments only", ": one\n: two\n\n", {ev({}, {}, {})}},
      {"empty data and two empty data", "data:\n\ndata:\ndata:\n\n", {ev({}, {}, ""), ev({}, {}, "\n")}},
      {"one space removed, not a tab", "data:  two\n\ndata:\tt\n\n", {ev({}, {}, " two"), ev({}, {}, "\tt")}},
      {"id and event trimmed of unicode white space", "id:\xC2\xA0 7 \t\nevent: \xE3\x80\x80up\xE2\x80\x83\n\n",
       {ev("7", "up", {})}},
      {"bare id and event", "id:\nevent:\n\n", {ev("", "", {})}},
      {"ignored lines", "ab\nData: no\nretry: 5\nx\n\xEF\xBB\xBF" "data: bom\n\n", {ev({}, {}, {})}},
      {"fields do not carry over", "id: 1\nevent: e\ndata: d\n\ndata: only\n\n", {ev("1", "e", "d"), ev({}, {}, "only")}},
      {"invalid utf8 replaced", "data: a\xFF" "b\xE2\x82\n\n", {ev({}, {}, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD")}},
      {"multibyte value", "data: \xC5\x9F\xC3\xBC\n\n", {ev({}, {}, "\xC5\x9F\xC3\xBC")}},
      {"trailing partial event stays", "data: done\n\ndata: pending\n", {ev({}, {}, "done")}},
  };
  // Static, so every test walks the same table, built once.
  return c;
}

TEST(SseReader, EventsFromWholeStreams) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_whole(c.stream), c.events);
  }
}

// Every split of every stream into two and three pushes yields the same events as one push, through
// next_sse_event and through sse_feed alike, and leaves the same bytes buffered.
TEST(SseReader, EverySplitPointGivesTheSameEvents) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string& s = c.stream;
    // i and j take every pair of cut points, empty pieces included.
    for (std::size_t i = 0; i <= s.size(); ++i) {
      for (std::size_t j = i; j <= s.size(); ++j) {
        // Both buffers are created with 16, as in the fuzz target, rather than
        // stream_buffer_capacity.
        auto pushed = sse_buffer_new(16);
        auto fed = sse_buffer_new(16);
        std::vector<SseEvent> got, got_fed;
        for (auto piece : {s.substr(0, i), s.substr(i, j - i), s.substr(j)}) {
          sse_buffer_push(pushed, piece);
          auto more = drain(pushed);
          got.insert(got.end(), more.begin(), more.end());
          auto more_fed = feed(fed, piece);
          got_fed.insert(got_fed.end(), more_fed.begin(), more_fed.end());
        }
        ASSERT_EQ(got, c.events) << "split at " << i << "," << j;
        ASSERT_EQ(got_fed, c.events) << "fed, split at " << i << "," << j;
        // Equal bytes show both paths keep the same unconsumed tail, not just the same events.
        ASSERT_EQ(fed.bytes(), pushed.bytes()) << "split at " << i << "," << j;
      }
    }
  }
}

// Chunks larger than the reader copies whole when bytes are buffered: every split of a long stream into two
// pieces, and into three with a large middle piece, gives through sse_feed what push + next_sse_event gives.
TEST(SseReader, LargeChunksGiveTheSameEvents) {
  std::string s;
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : cases())
      if (c.name != "lone cr never ends an event" && c.name != "trailing partial event stays") s += c.stream;
    // Data lines of 700, 1000 and 1300 bytes across the three rounds.
    s += "data: " + std::string(700 + 300 * round, 'x') + "\r\n\r\n";
  }
  // Leaves an unfinished event, so the compared leftover bytes are never empty.
  s += "data: unfinished";
  ASSERT_GT(s.size(), 3 * detail::small_chunk);
  // Returns the events together with the bytes still buffered, so both are compared at once.
  const auto read = [](const std::vector<std::string_view>& pieces, bool fed) {
    auto b = sse_buffer_new(16);
    std::vector<SseEvent> got;
    for (auto piece : pieces) {
      std::vector<SseEvent> more;
      if (fed) {
        more = feed(b, piece);
      } else {
        sse_buffer_push(b, piece);
        more = drain(b);
      }
      got.insert(got.end(), more.begin(), more.end());
    }
    return std::pair{got, std::string(b.bytes())};
  };
  const std::string_view v = s;
  const auto whole = read({v}, false);
  for (std::size_t i = 0; i <= s.size(); ++i) {
    // The middle piece exceeds detail::small_chunk by 100 bytes, unless it is capped at the end of
    // the stream.
    const std::size_t j = std::min(s.size(), i + detail::small_chunk + 100);
    ASSERT_EQ(read({v.substr(0, i), v.substr(i)}, true), whole) << "split at " << i;
    ASSERT_EQ(read({v.substr(0, i), v.substr(i, j - i), v.substr(j)}, true), whole) << "split at " << i << "," << j;
  }
}

// A handler that stops keeps what follows its event; feeding on from there gives the remaining events.
TEST(SseReader, FeedStopsAfterTheHandlersEvent) {
  // The last event has no blank line; the "\n\n" fed afterwards completes it.
  const std::string stream = "data: a\n\ndata: b\n\ndata: c\n\ndata: d";
  for (std::size_t split = 0; split <= stream.size(); ++split) {
    SCOPED_TRACE(split);
    auto b = sse_buffer_new(16);
    std::vector<std::string> seen;
    const auto take_one = [&](const SseEventView& v) {
      seen.emplace_back(v.data.value_or("?"));
      return seen.size() != 2;  // stop after the second event
    };
    auto first = sse_feed(b, std::string_view(stream).substr(0, split), take_one);
    auto second = sse_feed(b, std::string_view(stream).substr(split), take_one);
    // Depending on the split, the second event completes in either the first or the second call,
    // so either may be the one that stops.
    const bool stopped = std::holds_alternative<SseStopped>(first) || std::holds_alternative<SseStopped>(second);
    EXPECT_TRUE(stopped);
    // Whichever call stopped, feeding on loses and repeats nothing.
    auto rest = feed(b, "\n\n");
    for (const auto& e : rest) seen.push_back(e.data.value_or("?"));
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c", "d"}));
  }
}

TEST(SseReader, FinalLfWaitsForItsFollower) {
  auto b = sse_buffer_new(stream_buffer_capacity);
  // An LF that is last in the buffer may still start an LF CR LF terminator, so no event is
  // returned yet.
  sse_buffer_push(b, "data: x\n");
  EXPECT_TRUE(std::holds_alternative<NoEventYet>(next_sse_event(b)));
  // 7 is the index of that LF ("data: x" is 7 bytes), so the next scan resumes there instead of at
  // 0.
  EXPECT_EQ(b.scan_from, 7u);
  sse_buffer_push(b, "\r");
  EXPECT_TRUE(std::holds_alternative<NoEventYet>(next_sse_event(b)));
  // LF CR LF now forms the blank line that ends the event.
  sse_buffer_push(b, "\n");
  auto r = next_sse_event(b);
  ASSERT_TRUE(std::holds_alternative<SseEvent>(r));
  EXPECT_EQ(std::get<SseEvent>(r).data, "x");
  EXPECT_EQ(b.size(), 0u);
  // Taking the last event resets both the contents and the scan position.
  EXPECT_EQ(b.scan_from, 0u);
}

TEST(SseReader, OverflowOnlyPastTheLimitWithoutAnEventEnd) {
  auto b = sse_buffer_new(stream_buffer_capacity);
  // Exactly overflow_limit bytes without an event end is still only NoEventYet.
  sse_buffer_push(b, std::string(overflow_limit, 'a'));
  EXPECT_TRUE(std::holds_alternative<NoEventYet>(next_sse_event(b)));
  sse_buffer_push(b, "b");
  auto r = next_sse_event(b);
  ASSERT_TRUE(std::holds_alternative<SseOverflow>(r));
  EXPECT_EQ(std::get<SseOverflow>(r).buffered, overflow_limit + 1);
  // 16777217 is overflow_limit + 1.
  EXPECT_EQ(sse_overflow_display(std::get<SseOverflow>(r)),
            "sse buffer overflow: 16777217 bytes with no complete event");
  EXPECT_EQ(b.size(), overflow_limit + 1);  // left untouched

  // The same through sse_feed, in one chunk and after a buffered start.
  for (std::size_t first : {std::size_t{0}, std::size_t{10}}) {
    auto f = sse_buffer_new(stream_buffer_capacity);
    const std::string whole = std::string(overflow_limit, 'a');
    auto none = [](const SseEventView&) { return true; };
    EXPECT_TRUE(std::holds_alternative<NoEventYet>(sse_feed(f, std::string_view(whole).substr(0, first), none)));
    EXPECT_TRUE(std::holds_alternative<NoEventYet>(sse_feed(f, std::string_view(whole).substr(first), none)));
    auto over = sse_feed(f, "b", none);
    ASSERT_TRUE(std::holds_alternative<SseOverflow>(over));
    EXPECT_EQ(std::get<SseOverflow>(over).buffered, overflow_limit + 1);
  }

  // Past the limit, a buffer that holds an event end still returns the event.
  auto big = sse_buffer_new(stream_buffer_capacity);
  // The size is past the limit, but the event end is present, so the event is returned rather than
  // an overflow.
  sse_buffer_push(big, "data: " + std::string(overflow_limit, 'x') + "\n\n");
  auto e = next_sse_event(big);
  ASSERT_TRUE(std::holds_alternative<SseEvent>(e));
  EXPECT_EQ(std::get<SseEvent>(e).data->size(), overflow_limit);
}

TEST(SseReader, LargeEventThenSmallRestShrinksStorage) {
  auto b = sse_buffer_new(stream_buffer_capacity);
  // The first event's data is twice shrink_high_water. What follows is a complete small event and
  // the start of another.
  sse_buffer_push(b, "data: " + std::string(2 * shrink_high_water, 'x') + "\n\ndata: tail\n\ndata: par");
  auto first = next_sse_event(b);
  ASSERT_TRUE(std::holds_alternative<SseEvent>(first));
  // After the large event is taken, storage holds only the short remainder.
  EXPECT_LE(b.storage.capacity(), 64u);
  // high_water restarts from the bytes left after the shrink.
  EXPECT_EQ(b.high_water, b.size());
  sse_buffer_push(b, "t\n\n");
  EXPECT_EQ(b.spare.capacity(), 0u);  // a small push releases the large storage for good
  auto rest = drain(b);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].data, "tail");
  // "par" from the first push and "t" from the second join into "part".
  EXPECT_EQ(rest[1].data, "part");
}

}  // namespace
}  // namespace corvanelle::sse
