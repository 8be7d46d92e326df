/*
 * Checks how timeline records become subscriber frames, and how the thread subscription and the
 * run replay drive a fake streaming service. The table tests parse a JSON delta or entry with the
 * readers, convert it with the frame builders and compare the result of timeline_frame_text with
 * the expected text. The stream tests route canned server-sent-event replies on a FakeService and
 * run chat_thread_subscribe or chat_run_replay to completion with runtime::block_on. They then
 * compare the frames collected by a FrameLog with an expected list. Every stream run also checks
 * that the registry is empty afterwards, so a finished call must leave no entry behind.
 */
#include "chat/timeline.hpp"

#include <gtest/gtest.h>

#include "chat/commands.hpp"
#include "json/reader.hpp"
#include "runtime/runtime.hpp"
#include "support/stream_harness.hpp"

namespace corvanelle::chat {
namespace {

using namespace std::chrono_literals;
using test::Exchange;
using test::FakeService;
using test::FrameLog;

// Each case pairs an incoming stream delta with the exact frame text expected. An absent, null or
// unknown frame kind falls back to a plain sub_delta. tool_start keeps only the string
// integrations, so ["a",1,"b"] gives ["a","b"] and [1] drops the member. For durationMs, 12.5 and
// -3 are dropped while 0 is kept.
TEST(TimelineFrames, FromDeltas) {
  struct Case {
    const char* name;
    const char* delta;
    const char* frame;
  };
  // The question frame takes the delta's runId when its own is empty, and with no run at all it
  // carries entryId instead. A numeric effort comes out as an empty string, and thinking uses the
  // frame's text rather than the delta's. The last case shows the largest signed 64-bit seq
  // passing through unchanged.
  const Case cases[] = {
      {"no frame", R"({"threadId":"t","runId":"r","seq":7,"text":""})", R"({"kind":"sub_delta","data":{"seq":7,"text":""}})"},
      {"null frame", R"({"threadId":"t","runId":"r","seq":1,"text":"x","frame":null})",
       R"({"kind":"sub_delta","data":{"seq":1,"text":"x"}})"},
      {"other case kind", R"({"threadId":"t","runId":"r","seq":1,"text":"x","frame":{"kind":"Status"}})",
       R"({"kind":"sub_delta","data":{"seq":1,"text":"x"}})"},
      {"tool_start bare", R"({"threadId":"t","runId":"r","seq":3,"text":"x","frame":{"kind":"tool_start"}})",
       R"({"kind":"sub_tool_start","data":{"seq":3,"toolName":"","toolUseId":""}})"},
      {"tool_start full",
       R"({"threadId":"t","runId":"r","seq":3,"text":"x","frame":{"kind":"tool_start","toolName":"n","toolUseId":"u","external":false,"detail":"","serverSlug":"s","integrations":["a",1,"b"]}})",
       R"({"kind":"sub_tool_start","data":{"seq":3,"toolName":"n","toolUseId":"u","external":false,"serverSlug":"s","integrations":["a","b"]}})"},
      {"integrations numbers only", R"({"threadId":"t","runId":"r","seq":3,"text":"","frame":{"kind":"tool_start","integrations":[1]}})",
       R"({"kind":"sub_tool_start","data":{"seq":3,"toolName":"","toolUseId":""}})"},
      {"duration fraction", R"({"threadId":"t","runId":"r","seq":1,"text":"","frame":{"kind":"tool_finish","durationMs":12.5}})",
       R"({"kind":"sub_tool_finish","data":{"seq":1,"toolUseId":"","status":""}})"},
      {"duration negative", R"({"threadId":"t","runId":"r","seq":1,"text":"","frame":{"kind":"tool_finish","durationMs":-3}})",
       R"({"kind":"sub_tool_finish","data":{"seq":1,"toolUseId":"","status":""}})"},
      {"duration zero", R"({"threadId":"t","runId":"r","seq":1,"text":"","frame":{"kind":"tool_finish","durationMs":0,"error":"e"}})",
       R"({"kind":"sub_tool_finish","data":{"seq":1,"toolUseId":"","status":"","durationMs":0,"error":"e"}})"},
      {"status", R"({"threadId":"t","runId":"r","seq":1,"text":"","frame":{"kind":"status","status":"running"}})",
       R"({"kind":"sub_status","data":{"status":"running","runId":"r"}})"},
      {"effort", R"({"threadId":"t","runId":"r","seq":1,"text":"","frame":{"kind":"effort","effort":5}})",
       R"({"kind":"sub_effort","data":{"effort":""}})"},
      {"sandbox", R"({"threadId":"t","runId":"r","seq":2,"text":"","frame":{"kind":"sandbox","stream":"stdout","text":"hi"}})",
       R"({"kind":"sub_sandbox","data":{"seq":2,"stream":"stdout","text":"hi"}})"},
      {"thinking", R"({"threadId":"t","runId":"r","seq":2,"text":"no","frame":{"kind":"thinking","text":"hm"}})",
       R"({"kind":"sub_reasoning","data":{"seq":2,"text":"hm"}})"},
      {"question takes the delta run", R"({"threadId":"t","runId":"r","seq":2,"text":"","frame":{"kind":"question","runId":"","questionId":"q","options":[1]}})",
       R"({"kind":"sub_question","data":{"runId":"r","questionId":"q","question":"","options":[1],"createdAt":""}})"},
      {"question without runs", R"({"threadId":"t","runId":"","seq":2,"text":"","frame":{"kind":"question","entryId":"e"}})",
       R"({"kind":"sub_question","data":{"entryId":"e","questionId":"","question":"","options":null,"createdAt":""}})"},
      {"seq max signed", R"({"threadId":"t","runId":"r","seq":9223372036854775807,"text":""})",
       R"({"kind":"sub_delta","data":{"seq":9223372036854775807,"text":""}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // json::parse is dereferenced unchecked because every case string is well-formed JSON; a
    // reader failure is reported with its error text.
    auto delta = read_stream_delta(*json::parse(c.delta));
    ASSERT_TRUE(delta) << delta.error();
    EXPECT_EQ(timeline_frame_text(timeline_frame_from_delta(std::move(*delta))), c.frame);
  }
}

// message_frame_from_entry uses its second argument as the agentId when the entry has no authorId.
// A non-string text becomes empty, and relayedFrom is written with its keys in order a then z. An
// approval whose payload is not an object keeps only entryId and createdAt.
TEST(TimelineFrames, FromEntries) {
  struct Case {
    const char* name;
    const char* entry;
    bool approval;
    const char* frame;
  };
  const Case cases[] = {
      {"message without author", R"({"id":"e","payload":{"text":"hi","toolCalls":null,"attachments":[]}})", false,
       R"({"kind":"sub_message","data":{"entryId":"e","agentId":"fallback","text":"hi","channel":null,"attachments":[],"createdAt":""}})"},
      {"message full",
       R"({"id":"e","authorId":"a","channel":"c","createdAt":"t","payload":{"text":1,"reasoning":"","relayedFrom":{"z":1,"a":2}}})",
       false,
       R"({"kind":"sub_message","data":{"entryId":"e","agentId":"a","text":"","channel":"c","reasoning":"","relayedFrom":{"a":2,"z":1},"createdAt":"t"}})"},
      {"approval", R"({"id":"e","createdAt":"t","payload":{"gateId":"","runId":5,"action":"a"}})", true,
       R"({"kind":"sub_approval","data":{"entryId":"e","gateId":"","action":"a","createdAt":"t"}})"},
      {"approval payload not an object", R"({"id":"e","payload":[1]})", true,
       R"({"kind":"sub_approval","data":{"entryId":"e","createdAt":""}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entry = read_timeline_entry(*json::parse(c.entry));
    ASSERT_TRUE(entry) << entry.error();
    auto frame = c.approval ? approval_frame_from_entry(*entry) : message_frame_from_entry(*entry, "fallback");
    EXPECT_EQ(timeline_frame_text(frame), c.frame);
  }
}

// A null authorKind is rejected, though a missing one reads as empty. seq must be a non-negative
// integer, so 1.0 and -1 fail, and a lifecycle with only runId fails. The event reader rejects two
// concatenated documents and a duplicated key, but accepts surrounding spaces, CR and LF, and a
// missing data member reads as null.
TEST(TimelineFrames, UnreadableRecords) {
  EXPECT_FALSE(read_timeline_entry(*json::parse(R"({"id":"e","authorKind":null})")));
  auto no_kind = read_timeline_entry(*json::parse(R"({"id":"e"})"));
  ASSERT_TRUE(no_kind);
  EXPECT_EQ(no_kind->author_kind, "");
  EXPECT_FALSE(read_stream_delta(*json::parse(R"({"threadId":"t","runId":"r","seq":1.0,"text":""})")));
  EXPECT_FALSE(read_stream_delta(*json::parse(R"({"threadId":"t","runId":"r","seq":-1,"text":""})")));
  EXPECT_FALSE(read_run_lifecycle(*json::parse(R"({"runId":"r"})")));
  EXPECT_FALSE(read_timeline_event(R"({"type":"x"} {"type":"y"})"));
  EXPECT_FALSE(read_timeline_event(R"({"type":"x","type":"y"})"));
  auto spaced = read_timeline_event(" \n{\"type\":\"x\"}\r\n ");
  ASSERT_TRUE(spaced);
  EXPECT_TRUE(spaced->data.is_null());
}

// ---- the live subscription and the replay over the fake service ---------------------------------------

std::string delta_event(std::string_view thread, int seq, std::string_view id = {}) {
  // Builds one stream_delta event for the given thread and seq, always with runId r and text d, so
  // delta_frame(seq) is the frame it should yield; id is handed on to sse_event.
  return test::sse_event("stream_delta",
                         R"({"type":"stream_delta","data":{"threadId":")" + std::string(thread) +
                             R"(","runId":"r","seq":)" + std::to_string(seq) + R"(,"text":"d"}})",
                         id);
}
// An agent-authored message entry with id m and text done and no authorId; the tests below show it
// ends a subscription on its own thread but not a replay.
std::string message_event(std::string_view thread) {
  return test::sse_event("entry", R"({"type":"entry","data":{"id":"m","threadId":")" + std::string(thread) +
                                      R"(","authorKind":"agent","entryType":"message","payload":{"text":"done"}}})");
}
// The agentId member is added only when agent is non-empty, so lifecycle_event("failed") carries
// no agent at all.
std::string lifecycle_event(std::string_view status, std::string_view agent = {}) {
  std::string agent_member = agent.empty() ? "" : R"(,"agentId":")" + std::string(agent) + "\"";
  return test::sse_event("run_lifecycle", R"({"type":"run_lifecycle","data":{"runId":"r","status":")" +
                                              std::string(status) + "\"" + agent_member + "}}");
}

// Expected texts of the end and gap frames as the FrameLog records them, with data written before
// kind.
const char* const kDone = R"({"data":{},"kind":"sub_done"})";
const char* const kGap = R"({"data":{},"kind":"sub_gap"})";
std::string delta_frame(int seq) {
  return R"({"data":{"seq":)" + std::to_string(seq) + R"(,"text":"d"},"kind":"sub_delta"})";
}

// Every pause the stream takes lasts 1ms so reconnects don't slow the tests; the other timings
// keep their defaults.
streams::StreamTimings quick() {
  streams::StreamTimings t;
  t.pause = [] { return 1ms; };
  return t;
}

// Outcome of one streaming call: the returned result plus every frame text seen on the channel, in
// order.
struct Run {
  std::expected<nlohmann::json, gateway::GatewayError> result;
  std::vector<std::string> frames;
};

// Uses fresh state aimed at the fake service and a local registry, blocks until the subscription
// to thread t1 of agent a/1 returns, and checks that the registry was emptied.
Run subscribe(FakeService& fake, streams::StreamTimings timings = quick()) {
  auto state = test::stream_test_state(fake.base_url());
  streams::ChatStreamRegistry registry;
  FrameLog log;
  auto result = runtime::block_on(chat_thread_subscribe(*state, registry, "a/1", "t1", "s", log.channel(), timings));
  EXPECT_TRUE(registry.entries.empty());
  return Run{std::move(result), log.texts()};
}

// The agent id a/1 appears as a%2F1, so the slash is percent-encoded rather than splitting the
// path.
constexpr const char* kPath = "/v2/agents/a%2F1/inbox/t1/stream";

// The delta for thread other and the failed lifecycle from someone-else yield no frames, and a
// single gap frame lands between delta 1 and the message. The agent message on t1 takes agentId
// a/1 from the subscription and ends it, so delta 3 after it is never sent.
TEST(ThreadSubscription, EndsOnTheAgentMessage) {
  FakeService fake;
  fake.route("GET", kPath,
             test::sse_reply({delta_event("t1", 1) + delta_event("other", 2) + test::sse_event("message", "{}") +
                                  test::sse_event("reconnect", ""),
                              lifecycle_event("failed", "someone-else") + message_event("t1") + delta_event("t1", 3)}));
  auto run = subscribe(fake);
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run.frames,
            (std::vector<std::string>{
                delta_frame(1), kGap,
                R"({"data":{"agentId":"a/1","channel":null,"createdAt":"","entryId":"m","text":"done"},"kind":"sub_message"})",
                kDone}));
  // The first request asks for an event stream with bearer auth, and has no last-event-id because
  // no event id has been seen yet.
  const auto request = fake.requests().front();
  EXPECT_EQ(request.header("accept"), "text/event-stream");
  EXPECT_EQ(request.header("authorization"), "Bearer tok");
  EXPECT_FALSE(request.header("last-event-id"));
}

// A failed lifecycle with no agentId ends the subscription after its status frame, and no
// reconnect follows.
TEST(ThreadSubscription, AFailedRunEndsIt) {
  FakeService fake;
  fake.route("GET", kPath, test::sse_reply({lifecycle_event("failed")}));
  auto run = subscribe(fake);
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run.frames, (std::vector<std::string>{R"({"data":{"runId":"r","status":"failed"},"kind":"sub_status"})", kDone}));
  EXPECT_EQ(fake.requests().size(), 1u);
}

// The fake answers 503, then a stream holding only two ids, then 403. The subscription retries
// after the 503 and after that stream ends. The 403 stops it with success and just the done frame.
// The third request resumes from good, so the id broken by a carriage return is not used.
TEST(ThreadSubscription, RetriesServiceFailuresAndKeepsUsableIds) {
  FakeService fake;
  int calls = 0;
  fake.route("GET", kPath, [&calls](Exchange& ex) -> asio::awaitable<void> {
    ++calls;
    if (calls == 1) {
      co_await ex.respond(503, "");
    } else if (calls == 2) {
      test::Headers h{{"content-type", "text/event-stream"}};
      co_await ex.head(200, std::move(h));
      co_await ex.chunk("id: good\n\nid: ba\rd\n\n");
      co_await ex.end();
    } else {
      co_await ex.respond(403, "");
    }
  });
  auto run = subscribe(fake);
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run.frames, std::vector<std::string>{kDone});
  const auto log = fake.requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[2].header("last-event-id"), "good");
}

// Same as subscribe but for run r 1, whose space appears as %20 in the routed path.
Run replay(FakeService& fake) {
  auto state = test::stream_test_state(fake.base_url());
  streams::ChatStreamRegistry registry;
  FrameLog log;
  auto result = runtime::block_on(chat_run_replay(*state, registry, "r 1", "s", log.channel()));
  EXPECT_TRUE(registry.entries.empty());
  return Run{std::move(result), log.texts()};
}

// Replay makes exactly one request and always ends with done, whether the body ends, a completed
// status arrives or the service answers 503. Unlike the subscription, it passes deltas from any
// thread, keeps going after an agent message and gives that message an empty agentId. A content
// type with parameters is accepted, while a reply with no content type yields only done.
TEST(RunReplay, FramesAndEndings) {
  struct Case {
    const char* name;
    test::Handler handler;
    std::vector<std::string> frames;
  };
  const std::string status_completed = R"({"data":{"runId":"r","status":"completed"},"kind":"sub_status"})";
  const std::vector<Case> cases = {
      {"body end", test::sse_reply({delta_event("any", 1) + test::sse_event("reconnect", "x")}), {delta_frame(1), kDone}},
      {"completed ends", test::sse_reply({lifecycle_event("running", "x") + lifecycle_event("completed") + delta_event("t", 2)}),
       {R"({"data":{"runId":"r","status":"running"},"kind":"sub_status"})", status_completed, kDone}},
      {"case-sensitive final status", test::sse_reply({lifecycle_event("Completed")}),
       {R"({"data":{"runId":"r","status":"Completed"},"kind":"sub_status"})", kDone}},
      {"agent message goes on", test::sse_reply({message_event("zz") + delta_event("t", 4)}),
       {R"({"data":{"agentId":"","channel":null,"createdAt":"","entryId":"m","text":"done"},"kind":"sub_message"})",
        delta_frame(4), kDone}},
      {"content type with parameters", test::sse_reply({delta_event("t", 1)}, {{"content-type", "text/event-stream; charset=utf-8"}}),
       {delta_frame(1), kDone}},
      {"no content type", test::sse_reply({delta_event("t", 1)}, {}), {kDone}},
      {"503", test::reply(503, ""), {kDone}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService fake;
    fake.route("GET", "/v2/runs/r%201/stream-replay", c.handler);
    auto run = replay(fake);
    ASSERT_TRUE(run.result);
    EXPECT_EQ(run.frames, c.frames);
    EXPECT_EQ(fake.requests().size(), 1u);
  }
}

}  // namespace
}  // namespace corvanelle::chat
