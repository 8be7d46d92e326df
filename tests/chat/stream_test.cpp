/*
 * Checks the chat turn stream. handle_chat_event reads the data of one gateway server-sent event,
 * maps the gateway's kind name to a frame kind and sends the frame on a channel. chat_stream posts
 * a ChatTurnBody to /v2/assistant/turns and relays the reply's events as frames. FakeService
 * serves scripted replies, FrameLog collects what reaches the channel, and runtime::block_on waits
 * for the coroutine; std::async is used where the test must unsubscribe session "s1" while a turn
 * runs. Every full run must leave the stream registry empty.
 */
#include "chat/stream.hpp"

#include <future>

#include <gtest/gtest.h>

#include "json/decode.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/stream_harness.hpp"

namespace corvanelle::chat {
namespace {

using namespace std::chrono_literals;
using test::Exchange;
using test::FakeService;
using test::FrameLog;

// The final frame written when a turn fails after its response: empty text and zero usage, with
// keys sorted as texts() reports them. An error frame and kDone follow it.
const char* const kFailFinal =
    R"({"data":{"text":"","usage":{"cacheCreationTokens":null,"cacheReadTokens":null,"inputTokens":0,"outputTokens":0}},"kind":"final"})";
const char* const kDone = R"({"data":{},"kind":"done"})";

// Sets conversation id "c1" because a body without conversationId fails to decode, as
// BodyIsReadAndWritten shows.
ChatTurnBody body_of(std::string text) {
  ChatTurnBody b;
  b.text = std::move(text);
  b.conversation_id = "c1";
  return b;
}
ChatTurnBody body() { return body_of("hello"); }

// Wraps a payload the way the gateway sends it. The frame's data sits under data.payload, and kind
// is the gateway's name for the event, not the frame's.
std::string envelope(std::string_view kind, std::string_view payload) {
  return std::string(R"({"kind":")") + std::string(kind) + R"(","data":{"payload":)" + std::string(payload) + "}}";
}

// With no data, blank text, a non-object or a non-string kind, the event is skipped and the
// outcome is next. Only gateway spellings are mapped, so step_start is dropped while step-start
// and agent-tool-call become step_start. A string _gateway_kind in the payload overrides kind and
// is kept as gatewayKind. A non-string one is removed, and an unmapped one drops the event. A
// frame that fails to decode gives decode_failed and its message: routed reads as final, which
// needs usage, and a missing or non-object payload reads as null data.
TEST(ChatStream, EventsToFrames) {
  struct Case {
    const char* name;
    std::optional<std::string> data;
    std::vector<std::string> frames;  // as sent on the channel
    const char* failure = nullptr;
  };
  const std::vector<Case> cases = {
      {"no data", std::nullopt, {}},
      {"white space only", " \n\t ", {}},
      {"not an object", "[1]", {}},
      {"kind not a string", R"({"kind":1})", {}},
      {"step_start with underscore is unhandled", envelope("step_start", R"({"toolName":"t","callId":"c"})"), {}},
      {"step-start", envelope("step-start", R"({"toolName":"t","callId":"c"})"),
       {R"({"data":{"args":null,"callId":"c","toolName":"t"},"kind":"step_start"})"}},
      {"agent-tool-call", envelope("agent-tool-call", R"({"toolName":"t","callId":"c"})"),
       {R"({"data":{"args":null,"callId":"c","toolName":"t"},"kind":"step_start"})"}},
      {"queued", envelope("queued", R"({"requestId":"r"})"), {R"({"data":{"requestId":"r"},"kind":"accepted"})"}},
      {"agent-text", envelope("agent-text", R"({"text":"x"})"),
       {R"({"data":{"gatewayKind":"agent-text","text":"x"},"kind":"token"})"}},
      {"token via _gateway_kind", envelope("token", R"({"text":"x","_gateway_kind":"agent-text"})"),
       {R"({"data":{"gatewayKind":"agent-text","text":"x"},"kind":"token"})"}},
      {"plain token", envelope("token", R"({"text":"x"})"), {R"({"data":{"gatewayKind":null,"text":"x"},"kind":"token"})"}},
      {"_gateway_kind not a string is removed", envelope("token", R"({"text":"x","_gateway_kind":3})"),
       {R"({"data":{"gatewayKind":null,"text":"x"},"kind":"token"})"}},
      {"_gateway_kind unhandled drops", envelope("token", R"({"text":"x","_gateway_kind":"nope"})"), {}},
      {"routed reads a final", envelope("routed", R"({"text":"t"})"), {}, "missing field `usage`"},
      {"no payload gives null data", R"({"kind":"done","data":{}})", {},
       "invalid type: null, expected struct variant ChatFrame::Done"},
      {"data not an object", R"({"kind":"done","data":5})", {},
       "invalid type: null, expected struct variant ChatFrame::Done"},
      {"not JSON", "{nope", {}, "key must be a string at line 1 column 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameLog log;
    std::string failure;
    const auto outcome = handle_chat_event(c.data, log.channel(), failure);
    EXPECT_EQ(log.texts(), c.frames);
    if (c.failure) {
      EXPECT_EQ(outcome, EventOutcome::decode_failed);
      // For "not JSON" only the outcome is compared, not the parser's message.
      if (std::string_view(c.name) != "not JSON") {
        EXPECT_EQ(failure, c.failure);
      }
    } else {
      EXPECT_EQ(outcome, EventOutcome::next);
    }
  }
}

// The page receives each frame as written: "kind" first, then the data fields in their declared order.
TEST(ChatStream, FramesReachTheChannelInWrittenOrder) {
  FrameLog log;
  std::string failure;
  // The payload lists callId, toolName, serverId. The frame comes out as toolName, args, callId,
  // serverId, with args added as null.
  const auto outcome = handle_chat_event(
      R"({"kind":"agent-tool-call","data":{"payload":{"callId":"c","toolName":"t","serverId":"s"}}})", log.channel(),
      failure);
  EXPECT_EQ(outcome, EventOutcome::next);
  EXPECT_EQ(log.raw_texts(),
            std::vector<std::string>{R"({"kind":"step_start","data":{"toolName":"t","args":null,"callId":"c","serverId":"s"}})"});
}

// Names already in underscore form, such as tool_search and agent_working, map to themselves, and
// routed and agent-finish both become final. Underscore forms of hyphenated names, a capitalised
// name and the empty name have no mapping.
TEST(ChatStream, KindTableCoversTheHandledKinds) {
  const std::pair<const char*, const char*> rows[] = {
      {"plan", "plan"}, {"done", "done"}, {"token", "token"}, {"final", "final"}, {"error", "error"},
      {"cache", "cache"}, {"queued", "accepted"}, {"routed", "final"}, {"confirm", "confirm"},
      {"clarify", "clarify"}, {"refused", "refused"}, {"handoff", "handoff"}, {"question", "question"},
      {"accepted", "accepted"}, {"reasoning", "reasoning"}, {"step-start", "step_start"},
      {"compaction", "compaction"}, {"agent-text", "token"}, {"step-finish", "step_finish"},
      {"tool_search", "tool_search"}, {"text_retract", "text_retract"}, {"agent-finish", "final"},
      {"agent_working", "agent_working"}, {"agent-thinking", "reasoning"}, {"agent_addressed", "agent_addressed"},
      {"agent-tool-call", "step_start"}, {"agent-tool-result", "step_finish"}};
  for (const auto& [from, to] : rows) EXPECT_EQ(gateway_kind_to_frame_kind(from), to) << from;
  for (const char* k : {"step_start", "step_finish", "Token", "", "agent_text"})
    EXPECT_EQ(gateway_kind_to_frame_kind(k), std::nullopt) << k;
}

// Reading drops unknown members like extra, and a null spaceId is not written back. mentions
// defaults to an empty list, but an explicit null is rejected. Writing uses a fixed member order
// (text, conversationId, maskingReceipt, mentions, model, attachments) and sorts the keys inside
// attachments.
TEST(ChatStream, BodyIsReadAndWritten) {
  auto read = json::decode<ChatTurnBody>(nlohmann::json::parse(
      R"({"text":"t","conversationId":"c","spaceId":null,"model":"m","extra":1,"attachments":[{"b":1,"a":2}],"maskingReceipt":{"r":1}})"));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(write_chat_turn_body(*read),
            R"({"text":"t","conversationId":"c","maskingReceipt":{"r":1},"mentions":[],"model":"m","attachments":[{"a":2,"b":1}]})");
  auto bad = json::decode<ChatTurnBody>(nlohmann::json::parse(R"({"text":"t","conversationId":"c","mentions":null})"));
  EXPECT_FALSE(bad);
  auto missing = json::decode<ChatTurnBody>(nlohmann::json::parse(R"({"text":"t"})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `conversationId`");
}

struct Run {
  std::expected<nlohmann::json, gateway::GatewayError> result;
  std::vector<std::string> frames;
};

// Runs one turn for session "s1" with body() to its end. on_count goes to the log and is called
// with the running frame count, which the time-out case uses to move the clock.
Run run_turn(gateway::GatewayState& state, streams::ChatStreamRegistry& registry,
             std::function<void(std::size_t)> on_count = {}) {
  FrameLog log;
  log.on_count = std::move(on_count);
  auto result = runtime::block_on(chat_stream(state, registry, body(), "s1", log.channel()));
  return Run{std::move(result), log.texts()};
}

// The stream mixes a comment line, a named event with CR LF line ends, and a token after done,
// which is still relayed. Splits of 1, 3, 7 and 4096 bytes put breaks inside lines and inside CR
// LF pairs. Each split must give the same three frames and a null result.
TEST(ChatStream, RelaysEventsAcrossChunkSplits) {
  FakeService fake;
  const std::string stream = ": keep-alive\n\n" + test::sse_event("", envelope("token", R"({"text":"a"})")) +
                             "event: x\r\ndata: " + envelope("done", "{}") + "\r\n\r\n" +
                             test::sse_event("", envelope("token", R"({"text":"late"})"));
  for (std::size_t size : {1u, 3u, 7u, 4096u}) {
    SCOPED_TRACE(size);
    fake.route("POST", "/v2/assistant/turns", test::sse_reply(test::split_every(stream, size)));
    auto state = test::stream_test_state(fake.base_url());
    streams::ChatStreamRegistry registry;
    auto run = run_turn(*state, registry);
    ASSERT_TRUE(run.result);
    EXPECT_TRUE(run.result->is_null());
    EXPECT_EQ(run.frames, (std::vector<std::string>{R"({"data":{"gatewayKind":null,"text":"a"},"kind":"token"})", kDone,
                                                    R"({"data":{"gatewayKind":null,"text":"late"},"kind":"token"})"}));
    EXPECT_TRUE(registry.entries.empty());
  }
  // The last request comes from the last split size. It carries the state's token as a bearer and
  // the body with an empty mentions list.
  const auto request = fake.requests().back();
  EXPECT_EQ(request.header("authorization"), "Bearer tok");
  EXPECT_EQ(request.header("content-type"), "application/json");
  EXPECT_EQ(request.body, R"({"text":"hello","conversationId":"c1","mentions":[]})");
}

// The head and one token event; the body then breaks or goes silent.
asio::awaitable<void> first_token(Exchange& ex) {
  test::Headers h{{"content-type", "text/event-stream"}};
  co_await ex.head(200, std::move(h));
  co_await ex.chunk("data: " + envelope("token", R"({"text":"a"})") + "\n\n");
}

// The connection is reset after one token, which reads as stream_interrupted.
asio::awaitable<void> broken_body(Exchange& ex) {
  co_await first_token(ex);
  ex.reset();
}

// The body stops after one token without closing, so only the read time-out can end it.
asio::awaitable<void> stalled_body(Exchange& ex) {
  co_await first_token(ex);
  co_await ex.stall();
}

// Once a response has arrived, a failure still ends with an ok result and three frames:
// kFailFinal, an error frame, then kDone. A non-success status gives "status:body", a bad event
// gives "decode_failed:" plus the message, and a broken or timed-out body gives
// "stream_interrupted". Expected messages ending in ":" or ": " are matched as prefixes.
TEST(ChatStream, FailuresAfterTheResponseAreFrames) {
  struct Case {
    const char* name;
    test::Handler handler;
    std::string message;
    // Set: a short read time-out on a held clock, which the first frame moves past it (so a loaded machine
    // cannot run it out before the body).
    std::optional<std::chrono::milliseconds> read_timeout;
  };
  // Just over 16 MiB with no line end, sent in 1 MiB pieces, so the event buffer overflows.
  const std::string big(16 * 1024 * 1024 + 10, 'x');
  const std::vector<Case> cases = {
      {"503 with empty body", test::reply(503, ""), "503:"},
      {"404 with body", test::reply(404, "no such"), "404:no such"},
      {"bad JSON", test::sse_reply({"data: {oops\n\n"}), "decode_failed:"},
      {"rejected frame", test::sse_reply({test::sse_event("", envelope("error", "{}"))}),
       "decode_failed:missing field `message`"},
      {"broken body", &broken_body, "stream_interrupted"},
      {"read time-out", &stalled_body, "stream_interrupted", 200ms},
      {"overflow", test::sse_reply(test::split_every(big, 1 << 20)), "decode_failed:sse buffer overflow: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService fake;
    fake.route("POST", "/v2/assistant/turns", c.handler);
    auto state = test::stream_test_state(fake.base_url(), "tok", c.read_timeout.value_or(120s));
    streams::ChatStreamRegistry registry;
    std::optional<runtime::ScopedFakeClock> clock;
    if (c.read_timeout) clock.emplace();
    auto run = run_turn(*state, registry, [&](std::size_t count) {
      // On the first frame the held clock moves by the time-out plus 1 s (1.2 s here), so the next
      // read times out regardless of machine speed.
      if (clock && count == 1) clock->advance(*c.read_timeout + 1s);
    });
    ASSERT_TRUE(run.result) << gateway::to_json(run.result.error());
    ASSERT_GE(run.frames.size(), 3u);
    // Only the last three frames are checked, since the broken and stalled bodies send a token
    // frame first.
    const auto tail = std::vector<std::string>(run.frames.end() - 3, run.frames.end());
    EXPECT_EQ(tail[0], kFailFinal);
    auto error = nlohmann::json::parse(tail[1]);
    EXPECT_EQ(error["kind"], "error");
    const std::string message = error["data"]["message"];
    if (c.message.ends_with(':') || c.message.ends_with(": "))
      EXPECT_TRUE(message.starts_with(c.message)) << message;
    else
      EXPECT_EQ(message, c.message);
    EXPECT_EQ(tail[2], kDone);
    EXPECT_TRUE(registry.entries.empty());
  }
}

// An error body is read only up to 1 MiB (cut before a character that crosses the limit), and an unsubscribe
// during that read ends the turn without a frame.
TEST(ChatStream, ErrorBodiesAreCappedAndStopOnUnsubscribe) {
  // The first limit - 1 bytes are 'a', and "é" takes bytes limit - 1 and limit, so it would cross
  // the cap. The message keeps exactly limit - 1 'a's, and the connection is then closed without
  // the 2 MiB of 'b' being needed.
  const std::size_t limit = 1 << 20;
  const std::string body = std::string(limit - 1, 'a') + "\xC3\xA9" + std::string(2 * limit, 'b');
  {
    FakeService fake;
    std::vector<test::Drip> pieces;
    // Pieces of 64 KiB, sent with no delay.
    for (const auto& piece : test::split_every(body, 64 << 10)) pieces.push_back(test::Drip{test::Millis{0}, piece});
    fake.route("POST", "/v2/assistant/turns", test::drip(503, std::move(pieces)));
    auto state = test::stream_test_state(fake.base_url());
    streams::ChatStreamRegistry registry;
    auto run = run_turn(*state, registry);
    ASSERT_TRUE(run.result);
    ASSERT_EQ(run.frames.size(), 3u);
    EXPECT_EQ(nlohmann::json::parse(run.frames[1])["data"]["message"], "503:" + std::string(limit - 1, 'a'));
    EXPECT_TRUE(fake.wait_until([](const FakeService& f) { return f.closed_connections() >= 1; }));
  }
  {
    FakeService fake;
    // Shared ownership lets the handler coroutine and the test read the same flag.
    auto written = std::make_shared<std::atomic<bool>>(false);
    fake.route("POST", "/v2/assistant/turns", [written](Exchange& ex) -> asio::awaitable<void> {
      co_await ex.head(503);
      co_await ex.chunk(std::string(1000, 'x'));
      written->store(true);
      co_await ex.stall();
    });
    auto state = test::stream_test_state(fake.base_url());
    streams::ChatStreamRegistry registry;
    FrameLog log;
    // chat_stream blocks on another thread, so this thread can wait for the handler and then
    // unsubscribe.
    auto pending = std::async(std::launch::async, [&] {
      return runtime::block_on(chat_stream(*state, registry, body_of("hi"), "s1", log.channel()));
    });
    ASSERT_TRUE(fake.wait_until([written](const FakeService&) { return written->load(); }));
    // Unsubscribing while the error body is still being read ends the turn with a null result and
    // no frames.
    streams::registry_unsubscribe(registry, "s1");
    auto result = pending.get();
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->is_null());
    EXPECT_TRUE(log.frames().empty());
    EXPECT_TRUE(fake.wait_until([](const FakeService& f) { return f.closed_connections() >= 1; }));
  }
}

// Without a base URL, or with one but no token, the turn fails with not_initialized before any
// request is sent, which the empty request list confirms. A port that refuses connections fails
// with a network error. No frame is sent in any of these cases.
TEST(ChatStream, FailsBeforeSendingWithoutConfigurationOrToken) {
  FakeService fake;
  fake.route("POST", "/v2/assistant/turns", test::reply(200, ""));
  for (bool configured : {false, true}) {
    // false gives an empty base URL with token "t"; true gives the fake's URL with no token.
    auto state = test::stream_test_state(configured ? fake.base_url() : "", configured ? std::nullopt
                                                                                       : std::optional<std::string>("t"));
    streams::ChatStreamRegistry registry;
    auto run = run_turn(*state, registry);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(gateway::to_json(run.result.error()), nlohmann::json({{"kind", "not_initialized"}}));
    EXPECT_TRUE(run.frames.empty());
    EXPECT_TRUE(registry.entries.empty());
  }
  EXPECT_TRUE(fake.requests().empty());

  test::RefusedPort refused;
  auto state = test::stream_test_state("http://127.0.0.1:" + std::to_string(refused.port));
  streams::ChatStreamRegistry registry;
  auto run = run_turn(*state, registry);
  ASSERT_FALSE(run.result);
  EXPECT_EQ(gateway::to_json(run.result.error())["kind"], "network");
  EXPECT_TRUE(run.frames.empty());
}

TEST(ChatStream, UnsubscribeEndsWithoutFurtherFrames) {
  struct Case {
    const char* name;
    bool head_first;  // cancel while streaming (else while the request is pending)
  };
  // Unsubscribing before the reply head, or after the first token, ends with a null result, no
  // further frames and an empty registry.
  for (const auto& c : {Case{"during send", false}, Case{"during body", true}}) {
    SCOPED_TRACE(c.name);
    FakeService fake;
    const bool head_first = c.head_first;
    fake.route("POST", "/v2/assistant/turns", [head_first](Exchange& ex) -> asio::awaitable<void> {
      if (head_first) {
        test::Headers h{{"content-type", "text/event-stream"}};
        co_await ex.head(200, std::move(h));
        co_await ex.chunk("data: " + envelope("token", R"({"text":"a"})") + "\n\n");
      }
      co_await ex.stall();
    });
    auto state = test::stream_test_state(fake.base_url());
    streams::ChatStreamRegistry registry;
    FrameLog log;
    auto pending = std::async(std::launch::async, [&] {
      return runtime::block_on(chat_stream(*state, registry, body(), "s1", log.channel()));
    });
    // Waiting for the first frame or the first request puts the unsubscribe in the intended phase.
    if (head_first)
      ASSERT_TRUE(log.wait_for(1));
    else
      ASSERT_TRUE(fake.wait_until([](const FakeService& f) { return !f.requests().empty(); }));
    streams::registry_unsubscribe(registry, "s1");
    auto result = pending.get();
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->is_null());
    EXPECT_EQ(log.frames().size(), head_first ? 1u : 0u);
    EXPECT_TRUE(registry.entries.empty());
  }
}

}  // namespace
}  // namespace corvanelle::chat
