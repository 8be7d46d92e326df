#include "threads/event_stream.hpp"

#include <future>

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "spaces/commands.hpp"
#include "support/stream_harness.hpp"

namespace corvanelle::threads {
namespace {

using namespace std::chrono_literals;
using test::Exchange;
using test::FakeService;
using test::FrameLog;

TEST(EventStream, ForwardsEvents) {
  struct Case {
    const char* name;
    std::optional<std::string> event;
    std::optional<std::string> data;
    std::vector<std::string> frames;
  };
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
    FrameLog log;
    sse::SseEvent ev{std::nullopt, c.event, c.data};
    EXPECT_EQ(handle_stream_event(thread_stream_kind, ev, log.channel()), EventOutcome::next);
    EXPECT_EQ(log.texts(), c.frames);
  }
  EXPECT_EQ(event_frame_text(EventFrame{"stream_error", {{"code", "http_401"}}}),
            R"({"type":"stream_error","data":{"code":"http_401"}})");
}

chat::StreamTimings quick() {
  chat::StreamTimings t;
  t.pause = [] { return 1ms; };
  return t;
}

std::string error_frame(std::string_view code) {
  return R"({"data":{"code":")" + std::string(code) + R"("},"type":"stream_error"})";
}

TEST(EventStream, EndsWithStreamErrors) {
  struct Case {
    const char* name;
    test::Handler handler;
    std::vector<std::string> frames;
    std::size_t requests;
  };
  const std::string big(16 * 1024 * 1024 + 1, 'x');
  const std::string gap = R"({"data":{"reason":"frame_too_large"},"type":"reconnect"})";
  const std::vector<Case> cases = {
      {"401 ends", test::reply(401, ""), {error_frame("http_401")}, 1},
      {"429 retries until the budget", test::reply(429, ""), {error_frame("reconnect_budget_exhausted")}, 12},
      {"empty connections cost attempts", test::sse_reply({}), {error_frame("reconnect_budget_exhausted")}, 12},
      {"oversized three times", test::sse_reply(test::split_every(big, 1 << 20)),
       {gap, gap, gap, error_frame("frame_too_large")}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService fake;
    fake.route("GET", "/v2/threads/t%231/stream", c.handler);
    auto state = test::stream_test_state(fake.base_url());
    sse::ThreadStreamRegistry registry;
    FrameLog log;
    auto result = runtime::block_on(thread_stream_subscribe(*state, registry, "t#1", "s", log.channel(), quick()));
    ASSERT_TRUE(result);
    EXPECT_EQ(log.texts(), c.frames);
    EXPECT_EQ(fake.requests().size(), c.requests);
    EXPECT_TRUE(registry.entries.empty());
  }
}

TEST(EventStream, RefusedConnectionsExhaustTheBudget) {
  test::RefusedPort refused;
  auto state = test::stream_test_state("http://127.0.0.1:" + std::to_string(refused.port));
  sse::SpaceStreamRegistry registry;
  FrameLog log;
  int pauses = 0;
  chat::StreamTimings timings;
  timings.pause = [&pauses] {
    ++pauses;
    return 0ms;
  };
  auto result = runtime::block_on(spaces::space_stream_subscribe(*state, registry, "sp", "s", log.channel(), timings));
  ASSERT_TRUE(result);
  EXPECT_EQ(log.texts(), std::vector<std::string>{error_frame("reconnect_budget_exhausted")});
  EXPECT_EQ(pauses, 12);
}

TEST(EventStream, OneEventPerConnectionStaysAliveWithTheLastId) {
  FakeService fake;
  auto count = std::make_shared<std::atomic<int>>(0);
  fake.route("GET", "/v2/spaces/sp/stream", [count](Exchange& ex) -> asio::awaitable<void> {
    const int n = ++*count;
    test::Headers h{{"content-type", "text/event-stream"}};
    co_await ex.head(200, std::move(h));
    co_await ex.chunk("id: e" + std::to_string(n) + "\ndata: {\"type\":\"x\",\"data\":" + std::to_string(n) + "}\n\n");
    co_await ex.end();
  });
  auto state = test::stream_test_state(fake.base_url());
  sse::SpaceStreamRegistry registry;
  FrameLog log;
  auto pending = std::async(std::launch::async, [&] {
    return runtime::block_on(spaces::space_stream_subscribe(*state, registry, "sp", "s", log.channel(), quick()));
  });
  ASSERT_TRUE(log.wait_for(20));
  sse::registry_unsubscribe(registry, "s");
  auto result = pending.get();
  ASSERT_TRUE(result);
  const auto requests = fake.requests();
  ASSERT_GE(requests.size(), 20u);
  EXPECT_FALSE(requests[0].header("last-event-id"));
  EXPECT_EQ(requests[19].header("last-event-id"), "e19");
  for (const auto& f : log.frames()) EXPECT_EQ(f["type"], "x");
  EXPECT_TRUE(registry.entries.empty());
}

TEST(EventStream, ChannelGoneEndsTheStream) {
  FakeService fake;
  fake.route("GET", "/v2/threads/t/stream",
             test::sse_reply({"event: a\ndata: 1\n\nevent: b\ndata: 2\n\n"}));
  auto state = test::stream_test_state(fake.base_url());
  sse::ThreadStreamRegistry registry;
  FrameLog log(1);
  auto result = runtime::block_on(thread_stream_subscribe(*state, registry, "t", "s", log.channel(), quick()));
  ASSERT_TRUE(result);
  EXPECT_EQ(log.frames().size(), 1u);
  EXPECT_EQ(fake.requests().size(), 1u);
}

}  // namespace
}  // namespace corvanelle::threads
