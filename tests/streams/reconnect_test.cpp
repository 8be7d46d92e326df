// The reconnecting streams (thread timeline, thread, space, inbox) through their commands against the fake
// service: one table of what each does on refusals, retries, empty and oversized connections, failed
// connects, pauses and unsubscribes; and every stream of the client ending on its next send once the host
// has closed its channel.
#include "streams/reconnect.hpp"

#include <atomic>
#include <future>
#include <map>

#include <gtest/gtest.h>

#include "chat/commands.hpp"
#include "chat/stream.hpp"
#include "inbox/inbox.hpp"
#include "runtime/runtime.hpp"
#include "support/stream_harness.hpp"
#include "threads/event_stream.hpp"

namespace corvanelle::streams {
namespace {

using namespace std::chrono_literals;
using test::Exchange;
using test::FakeService;
using test::FrameLog;
using Result = std::expected<nlohmann::json, gateway::GatewayError>;

// Selects which subscribe and unsubscribe calls a case uses.
enum class Which { timeline, thread, space, inbox };

// One reconnecting stream: the path the fake service routes, an event it forwards and the exact
// frame that event becomes.
struct Subject {
  Which which;
  const char* name;
  const char* path;
  std::string event;  // an event the stream forwards
  std::string frame;  // the frame it becomes
};

// The stream_delta's threadId and runId are dropped; only seq and text reach the sub_delta frame.
const Subject kTimeline{Which::timeline, "timeline", "/v2/agents/a/inbox/t/stream",
                        "event: stream_delta\ndata: {\"type\":\"stream_delta\",\"data\":{\"threadId\":\"t\",\"runId\":\"r\","
                        "\"seq\":1,\"text\":\"d\"}}\n\n",
                        R"({"kind":"sub_delta","data":{"seq":1,"text":"d"}})"};
// Thread and space streams forward the data object as it is.
const Subject kThread{Which::thread, "thread", "/v2/threads/t/stream", "data: {\"type\":\"x\",\"data\":1}\n\n",
                      R"({"type":"x","data":1})"};
const Subject kSpace{Which::space, "space", "/v2/spaces/t/stream", "data: {\"type\":\"x\",\"data\":1}\n\n",
                     R"({"type":"x","data":1})"};
// An inbox.created event without an item is sent with item null.
const Subject kInbox{Which::inbox, "inbox", "/v2/members/me/inbox/stream", "data: {\"type\":\"inbox.created\"}\n\n",
                     R"({"kind":"created","data":{"item":null}})"};

// Subscribes with a registry of the stream's own; the id is "t" (agent "a" for the timeline), the sub id "s".
struct Registries {
  ChatStreamRegistry chat;
  ThreadStreamRegistry thread;
  SpaceStreamRegistry space;
  InboxStreamRegistry inbox;
  bool empty() const { return chat.entries.empty() && thread.entries.empty() && space.entries.empty() && inbox.entries.empty(); }
};

asio::awaitable<Result> subscribe(Which which, gateway::GatewayState& state, Registries& r, const fw::Channel& channel,
                                  StreamTimings timings) {
  switch (which) {
    case Which::timeline: return chat::chat_thread_subscribe(state, r.chat, "a", "t", "s", channel, std::move(timings));
    case Which::thread: return threads::thread_stream_subscribe(state, r.thread, "t", "s", channel, std::move(timings));
    case Which::space: return threads::space_stream_subscribe(state, r.space, "t", "s", channel, std::move(timings));
    case Which::inbox: return inbox::inbox_subscribe(state, r.inbox, "s", channel, std::move(timings));
  }
  // Reached only for a value outside the enum; it keeps every path returning a Result.
  return inbox::inbox_subscribe(state, r.inbox, "s", channel, std::move(timings));
}

// Removes subscription "s", which ends streams that would otherwise keep reconnecting.
void unsubscribe(Which which, Registries& r) {
  switch (which) {
    case Which::timeline: registry_unsubscribe(r.chat, "s"); break;
    case Which::thread: registry_unsubscribe(r.thread, "s"); break;
    case Which::space: registry_unsubscribe(r.space, "s"); break;
    case Which::inbox: registry_unsubscribe(r.inbox, "s"); break;
  }
}

const char* const kSubDone = R"({"kind":"sub_done","data":{}})";
const char* const kSubGap = R"({"kind":"sub_gap","data":{}})";
const char* const kTooLarge = R"({"type":"reconnect","data":{"reason":"frame_too_large"}})";
const char* const kInboxDone = R"({"kind":"done","data":{}})";
std::string stream_error(std::string_view code) { return R"({"type":"stream_error","data":{"code":")" + std::string(code) + "\"}}"; }
std::string inbox_error(std::string_view code, std::string_view message) {
  return R"({"kind":"error","data":{"code":")" + std::string(code) + R"(","message":")" + std::string(message) + "\"}}";
}
// The inbox's frame when it gives up after repeated reconnects, sent before kInboxDone.
const std::string kInboxBudget =
    inbox_error("reconnect_budget_exhausted", "Inbox realtime connection lost; falling back to refresh.");

struct Expect {
  std::vector<std::string> frames;  // as sent, members in written order
  std::size_t requests;
  int pauses;
};

struct Run {
  Result result;
  std::vector<std::string> frames;
  std::size_t requests;
  int pauses;
};

// Runs the subscription on the calling thread until it ends. Pauses return 0ms, so retries do not
// wait but are still counted.
Run run_to_end(const Subject& subject, const std::string& base) {
  auto state = test::stream_test_state(base);
  Registries registries;
  FrameLog log;
  int pauses = 0;
  StreamTimings timings;
  timings.pause = [&pauses] {
    ++pauses;
    return 0ms;
  };
  auto result = runtime::block_on(subscribe(subject.which, *state, registries, log.channel(), timings));
  EXPECT_TRUE(registries.empty());
  return Run{std::move(result), log.raw_texts(), 0, pauses};
}

// A body larger than the reader takes without an event end.
const std::string& oversized() {
  static const std::string big(sse::overflow_limit + 1, 'x');
  return big;
}

// Oversized on the first connection, then refused with 400.
test::Handler oversized_then_refused() {
  // The counter is shared by every copy of the handler, so only the first connection gets the
  // oversized body. It is sent in 1 MiB chunks.
  auto calls = std::make_shared<std::atomic<int>>(0);
  return [calls](Exchange& ex) -> asio::awaitable<void> {
    if ((*calls)++ > 0) {
      co_await ex.respond(400, "");
      co_return;
    }
    test::Headers h{{"content-type", "text/event-stream"}};
    co_await ex.head(200, std::move(h));
    for (const auto& piece : test::split_every(oversized(), 1 << 20)) co_await ex.chunk(piece);
    co_await ex.end();
  };
}

TEST(ReconnectingStream, EndingsRetriesAndPauses) {
  struct Case {
    const char* name;
    std::function<test::Handler()> handler;  // a fresh handler for each stream
    std::map<Which, Expect> expect;          // the streams the case applies to
  };
  // Wraps one fixed handler so every stream in the case gets the same reply.
  const auto always = [](test::Handler h) { return [h] { return h; }; };
  // Requests and pauses differ per stream. On 503 the timeline pauses and retries 60 times, the
  // thread and space streams 12, and the inbox ends at once. After empty bodies the timeline
  // reconnects without pausing. Oversized connections give sub_gap or a reconnect frame; the
  // thread stream ends with frame_too_large after three.
  const std::vector<Case> cases = {
      {"401 ends the stream",
       always(test::reply(401, "")),
       {{Which::timeline, {{kSubDone}, 1, 0}},
        {Which::thread, {{stream_error("http_401")}, 1, 0}},
        {Which::inbox, {{inbox_error("unauthorized", "Inbox stream returned HTTP 401."), kInboxDone}, 1, 0}}}},
      {"503 is retried after a pause, except by the inbox",
       always(test::reply(503, "")),
       {{Which::timeline, {{kSubDone}, 60, 60}},
        {Which::thread, {{stream_error("reconnect_budget_exhausted")}, 12, 12}},
        {Which::inbox, {{inbox_error("http_503", "Inbox stream returned HTTP 503."), kInboxDone}, 1, 0}}}},
      {"429 is retried",
       always(test::reply(429, "")),
       {{Which::space, {{stream_error("reconnect_budget_exhausted")}, 12, 12}}}},
      {"empty bodies",
       always(test::sse_reply({})),
       {{Which::timeline, {{kSubDone}, 60, 0}},
        {Which::thread, {{stream_error("reconnect_budget_exhausted")}, 12, 12}},
        {Which::inbox, {{kInboxBudget, kInboxDone}, 12, 12}}}},
      {"events that forward nothing",
       always(test::sse_reply({": ka\n\nevent: ping\ndata: {\"type\":\"inbox.created\"}\n\n",
                               "data: {\"type\":\"inbox.other\"}\n\ndata: {bad\n\n"})),
       {{Which::timeline, {{kSubDone}, 60, 0}}, {Which::inbox, {{kInboxBudget, kInboxDone}, 12, 12}}}},
      {"an oversized event, then a refusal",
       oversized_then_refused,
       {{Which::timeline, {{kSubGap, kSubDone}, 2, 1}},
        {Which::thread, {{kTooLarge, stream_error("http_400")}, 2, 1}},
        {Which::inbox, {{inbox_error("http_400", "Inbox stream returned HTTP 400."), kInboxDone}, 2, 1}}}},
      {"three oversized connections in a row",
       always(test::sse_reply(test::split_every(oversized(), 1 << 20))),
       {{Which::timeline, {{kSubGap, kSubGap, kSubGap}, 3, 3}},
        {Which::thread, {{kTooLarge, kTooLarge, kTooLarge, stream_error("frame_too_large")}, 3, 3}}}},
  };
  for (const auto& c : cases) {
    for (const Subject* subject : {&kTimeline, &kThread, &kSpace, &kInbox}) {
      const auto expected = c.expect.find(subject->which);
      // Streams that a case does not list are skipped.
      if (expected == c.expect.end()) continue;
      SCOPED_TRACE(std::string(c.name) + ", " + subject->name);
      FakeService fake;
      // A fresh handler per stream restarts the counter in oversized_then_refused.
      fake.route("GET", subject->path, c.handler());
      auto run = run_to_end(*subject, fake.base_url());
      ASSERT_TRUE(run.result);
      EXPECT_TRUE(run.result->is_null());
      EXPECT_EQ(run.frames, expected->second.frames);
      // Counted at the fake service, since Run carries no request count.
      EXPECT_EQ(fake.requests().size(), expected->second.requests);
      EXPECT_EQ(run.pauses, expected->second.pauses);
    }
  }
}

TEST(ReconnectingStream, RefusedConnectionsPauseUntilTheLimit) {
  test::RefusedPort refused;
  // Connects to this port fail, so the fake never sees a request and every attempt ends in a
  // pause.
  const std::string base = "http://127.0.0.1:" + std::to_string(refused.port);
  // Unlike its handling of 503, the inbox does retry failed connects, up to 12 times.
  const std::pair<const Subject*, Expect> cases[] = {
      {&kTimeline, {{kSubDone}, 0, 60}},
      {&kThread, {{stream_error("reconnect_budget_exhausted")}, 0, 12}},
      {&kInbox, {{kInboxBudget, kInboxDone}, 0, 12}},
  };
  for (const auto& [subject, expected] : cases) {
    SCOPED_TRACE(subject->name);
    auto run = run_to_end(*subject, base);
    ASSERT_TRUE(run.result);
    EXPECT_EQ(run.frames, expected.frames);
    EXPECT_EQ(run.pauses, expected.pauses);
  }
}

// A service that sends one event per connection and closes: the stream reconnects with the last event id,
// at once where the event counts as progress that resets the count, after a pause otherwise.
TEST(ReconnectingStream, OneEventPerConnectionResumesAfterTheLastId) {
  struct Case {
    const Subject* subject;
    bool ends_by_itself;  // the timeline still counts each connection and ends after 60
    bool pauses;
  };
  for (const auto& c : {Case{&kTimeline, true, false}, Case{&kThread, false, true}, Case{&kInbox, false, false}}) {
    SCOPED_TRACE(c.subject->name);
    FakeService fake;
    auto count = std::make_shared<std::atomic<int>>(0);
    const std::string event = c.subject->event;
    // Connection n sends id "e" + n before the event and then closes, so each reconnect should
    // carry the previous id.
    fake.route("GET", c.subject->path, [count, event](Exchange& ex) -> asio::awaitable<void> {
      const int n = ++*count;
      test::Headers h{{"content-type", "text/event-stream"}};
      co_await ex.head(200, std::move(h));
      co_await ex.chunk("id: e" + std::to_string(n) + "\n" + event);
      co_await ex.end();
    });
    auto state = test::stream_test_state(fake.base_url());
    Registries registries;
    FrameLog log;
    // Atomic because the pause runs on the stream's thread while the test thread reads the count.
    std::atomic<int> pauses{0};
    StreamTimings timings;
    timings.pause = [&pauses] {
      ++pauses;
      return 1ms;
    };
    // Run on another thread, so this thread can wait for frames and then unsubscribe.
    auto pending = std::async(std::launch::async, [&] {
      return runtime::block_on(subscribe(c.subject->which, *state, registries, log.channel(), timings));
    });
    ASSERT_TRUE(log.wait_for(20));
    if (!c.ends_by_itself) unsubscribe(c.subject->which, registries);
    ASSERT_TRUE(pending.get());
    const auto requests = fake.requests();
    ASSERT_GE(requests.size(), 20u);
    EXPECT_FALSE(requests[0].header("last-event-id"));
    // The 20th request resumes from the id sent on the 19th connection.
    EXPECT_EQ(requests[19].header("last-event-id"), "e19");
    const auto frames = log.raw_texts();
    for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(frames[i], c.subject->frame);
    if (c.ends_by_itself) {
      EXPECT_EQ(requests.size(), 60u);
      EXPECT_EQ(frames.back(), kSubDone);
    }
    EXPECT_EQ(pauses.load() > 0, c.pauses);
    EXPECT_TRUE(registries.empty());
  }
}

TEST(ReconnectingStream, UnsubscribeDuringAPauseEndsWithoutAFrame) {
  for (const Subject* subject : {&kTimeline, &kThread, &kInbox}) {
    SCOPED_TRACE(subject->name);
    FakeService fake;
    // The inbox ends on 503 without retrying, so it gets an empty 200 body instead. Each stream
    // then reaches its pause after one request.
    fake.route("GET", subject->path, test::reply(subject->which == Which::inbox ? 200 : 503, ""));
    auto state = test::stream_test_state(fake.base_url());
    Registries registries;
    FrameLog log;
    StreamTimings slow;
    // A minute-long pause, so the unsubscribe lands while the stream is waiting.
    slow.pause = [] { return 60s; };
    auto pending = std::async(std::launch::async, [&] {
      return runtime::block_on(subscribe(subject->which, *state, registries, log.channel(), slow));
    });
    ASSERT_TRUE(fake.wait_until([](const FakeService& f) { return !f.requests().empty(); }));
    unsubscribe(subject->which, registries);
    auto result = pending.get();
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->is_null());
    EXPECT_TRUE(log.frames().empty());
    // A single request shows the unsubscribe cut the pause short instead of letting it reconnect.
    EXPECT_EQ(fake.requests().size(), 1u);
    EXPECT_TRUE(registries.empty());
  }
}

TEST(ReconnectingStream, WithoutATokenNothingIsSent) {
  FakeService fake;
  for (const Subject* subject : {&kTimeline, &kThread, &kInbox}) {
    SCOPED_TRACE(subject->name);
    // No token, so subscribing fails with NotInitialized before any request is made.
    auto state = test::stream_test_state(fake.base_url(), std::nullopt);
    Registries registries;
    FrameLog log;
    auto result = runtime::block_on(subscribe(subject->which, *state, registries, log.channel(), {}));
    ASSERT_FALSE(result);
    EXPECT_TRUE(std::holds_alternative<gateway::NotInitialized>(result.error()));
    EXPECT_TRUE(log.frames().empty());
    EXPECT_TRUE(registries.empty());
  }
  EXPECT_TRUE(fake.requests().empty());
}

// The desktop host closes a page's channels when the page goes away (reload, navigation, window closed). Every
// stream then ends on its next send: the call resolves, nothing more is sent, and the connection is dropped.
TEST(Streams, EndOnTheirNextSendAfterTheHostClosedTheChannel) {
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    std::string first;   // sent, then the test closes the channel
    std::string second;  // its frame can no longer be delivered
    // Starts the stream under test with the case's state, registries and channel.
    std::function<asio::awaitable<Result>(gateway::GatewayState&, Registries&, const fw::Channel&)> start;
  };
  const std::string lifecycle =
      "event: run_lifecycle\ndata: {\"type\":\"run_lifecycle\",\"data\":{\"runId\":\"r\",\"status\":\"running\"}}\n\n";
  const std::string token = "data: {\"kind\":\"token\",\"data\":{\"payload\":{\"text\":\"a\"}}}\n\n";
  const std::vector<Case> cases = {
      {"chat turn", "POST", "/v2/assistant/turns", token, token,
       [](gateway::GatewayState& s, Registries& r, const fw::Channel& ch) {
         chat::ChatTurnBody body;
         body.text = "hi";
         body.conversation_id = "c";
         return chat::chat_stream(s, r.chat, body, "s", ch);
       }},
      {"run replay", "GET", "/v2/runs/r/stream-replay", lifecycle, lifecycle,
       [](gateway::GatewayState& s, Registries& r, const fw::Channel& ch) {
         return chat::chat_run_replay(s, r.chat, "r", "s", ch);
       }},
      {"timeline", "GET", kTimeline.path, lifecycle, lifecycle,
       [](gateway::GatewayState& s, Registries& r, const fw::Channel& ch) {
         return subscribe(Which::timeline, s, r, ch, {});
       }},
      {"thread", "GET", kThread.path, kThread.event, kThread.event,
       [](gateway::GatewayState& s, Registries& r, const fw::Channel& ch) { return subscribe(Which::thread, s, r, ch, {}); }},
      {"space", "GET", kSpace.path, kSpace.event, "event: reconnect\n\n",
       [](gateway::GatewayState& s, Registries& r, const fw::Channel& ch) { return subscribe(Which::space, s, r, ch, {}); }},
      {"inbox", "GET", kInbox.path, kInbox.event, kInbox.event,
       [](gateway::GatewayState& s, Registries& r, const fw::Channel& ch) { return subscribe(Which::inbox, s, r, ch, {}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService fake;
    auto closed = std::make_shared<std::atomic<bool>>(false);
    // Copied, so the handler owns its strings instead of referring to the case.
    const std::string first = c.first, second = c.second;
    fake.route(c.method, c.path, [closed, first, second](Exchange& ex) -> asio::awaitable<void> {
      test::Headers h{{"content-type", "text/event-stream"}};
      co_await ex.head(200, std::move(h));
      co_await ex.chunk(first);
      // Bounded only so that a failing test's server still ends.
      const auto until = std::chrono::steady_clock::now() + test::kPatience;
      while (!closed->load() && std::chrono::steady_clock::now() < until) co_await ex.sleep(test::Millis{5});
      co_await ex.chunk(second);
      // The connection stays open, so only the failed send can end the stream.
      co_await ex.stall();
    });
    auto state = test::stream_test_state(fake.base_url());
    Registries registries;
    FrameLog log;
    auto pending = std::async(std::launch::async, [&] { return runtime::block_on(c.start(*state, registries, log.channel())); });
    // Order matters: the channel is closed after the first frame arrives and before the server is
    // allowed to send the second.
    ASSERT_TRUE(log.wait_for(1));
    log.close();
    closed->store(true);
    // If the stream did not end, it is unsubscribed everywhere so that pending.get() cannot block
    // forever.
    if (pending.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the stream went on after its channel was closed";
      registry_unsubscribe(registries.chat, "s");
      unsubscribe(Which::thread, registries);
      unsubscribe(Which::space, registries);
      unsubscribe(Which::inbox, registries);
    }
    auto result = pending.get();
    ASSERT_TRUE(result);
    EXPECT_EQ(log.frames().size(), 1u);
    // The stream must drop its connection; the server's stall would never end it.
    EXPECT_TRUE(fake.wait_until([](const FakeService& f) { return f.closed_connections() >= 1; }));
    EXPECT_EQ(fake.requests().size(), 1u);
    EXPECT_TRUE(registries.empty());
  }
}

// The timeline's time budget is tested after each chunk: a connection that keeps delivering is closed and the
// next loop top ends the stream with sub_done.
TEST(ReconnectingStream, TimelineTimeBudgetEndsAfterAChunk) {
  FakeService fake;
  fake.route("GET", kTimeline.path, [](Exchange& ex) -> asio::awaitable<void> {
    test::Headers h{{"content-type", "text/event-stream"}};
    co_await ex.head(200, std::move(h));
    co_await ex.chunk(kTimeline.event);
    co_await ex.stall();
  });
  auto clock = std::make_shared<std::atomic<int>>(0);
  StreamTimings timings;
  timings.pause = [] { return 1ms; };
  // The stream's clock is the counter read as seconds.
  timings.now = [clock] { return std::chrono::steady_clock::time_point(std::chrono::seconds(clock->load())); };
  auto state = test::stream_test_state(fake.base_url());
  Registries registries;
  FrameLog log;
  // On the first frame the clock jumps to 901 s, past the timeline's budget, so the check after
  // that chunk closes the connection.
  log.on_count = [clock](std::size_t) { clock->store(901); };
  auto result = runtime::block_on(subscribe(Which::timeline, *state, registries, log.channel(), timings));
  ASSERT_TRUE(result);
  EXPECT_EQ(log.raw_texts(), (std::vector<std::string>{kTimeline.frame, kSubDone}));
  // One request: the budget ends the stream at the next loop top instead of reconnecting.
  EXPECT_EQ(fake.requests().size(), 1u);
}

}  // namespace
}  // namespace corvanelle::streams
