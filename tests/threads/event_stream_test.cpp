/*
 * Checks how handle_stream_event turns single SSE events into frames on a FrameLog channel, case
 * by case from a table. Each case builds an event with an optional name and data, expects
 * EventStep::next, and compares the frames re-dumped with sorted keys.
 */
#include "threads/event_stream.hpp"

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "support/stream_harness.hpp"

namespace corvanelle::threads {
namespace {

using test::FrameLog;

TEST(EventStream, ForwardsEvents) {
  struct Case {
    const char* name;
    std::optional<std::string> event;
    std::optional<std::string> data;
    std::vector<std::string> frames;
  };
  // From the cases: a string "type" member names the frame over the event name, other type values
  // fall back to the event name, arrays need a name, and reconnect always yields a frame with data
  // only for an object.
  const std::vector<Case> cases = {
      {"type and data members", "x", R"({"type":"entry.created","data":{"id":1},"other":2})",
       {R"({"data":{"id":1},"type":"entry.created"})"}},
      {"array under a name", "thing", "[1,2]", {R"({"data":[1,2],"type":"thing"})"}},
      {"array without a name", std::nullopt, "[1,2]", {}},
      {"numeric type, null data", "named", R"({"type":5,"data":null})", {R"({"data":null,"type":"named"})"}},
      {"string type without data", std::nullopt, R"({"type":"t","a":1})", {R"({"data":{"a":1,"type":"t"},"type":"t"})"}},
      {"not JSON", "x", "{oops", {}},
      {"no data", "x", std::nullopt, {}},
      {"reconnect with object", "reconnect", R"({"after":3})", {R"({"data":{"after":3},"type":"reconnect"})"}},
      {"reconnect with text", "reconnect", "soon", {R"({"data":null,"type":"reconnect"})"}},
      {"reconnect without data", "reconnect", std::nullopt, {R"({"data":null,"type":"reconnect"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh log per case, so frames from one case never count in another.
    FrameLog log;
    sse::SseEventView ev;
    ev.event = c.event;
    ev.data = c.data;
    EXPECT_EQ(handle_stream_event(thread_stream_kind, ev, log.channel()), streams::EventStep::next);
    EXPECT_EQ(log.texts(), c.frames);
  }
  // event_frame_text keeps the written member order, type before data, unlike texts() which sorts
  // keys.
  EXPECT_EQ(event_frame_text(EventFrame{"stream_error", {{"code", "http_401"}}}),
            R"({"type":"stream_error","data":{"code":"http_401"}})");
}

}  // namespace
}  // namespace corvanelle::threads
