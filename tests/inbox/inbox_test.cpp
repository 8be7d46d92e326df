#include "inbox/inbox.hpp"

#include <future>

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "support/stream_harness.hpp"

namespace corvanelle::inbox {
namespace {

using namespace std::chrono_literals;
using test::Exchange;
using test::FakeService;
using test::FrameLog;

constexpr const char* kPath = "/v2/members/me/inbox/stream";

chat::StreamTimings quick() {
  chat::StreamTimings t;
  t.pause = [] { return 1ms; };
  return t;
}

std::string error_frame(std::string_view code, std::string_view message) {
  return nlohmann::json{{"kind", "error"}, {"data", {{"code", code}, {"message", message}}}}.dump();
}
const char* const kDone = R"({"data":{},"kind":"done"})";

TEST(Inbox, FrameTexts) {
  EXPECT_EQ(inbox_frame_text(Created{nlohmann::json{{"b", 1}, {"a", 2}}}), R"({"kind":"created","data":{"item":{"a":2,"b":1}}})");
  EXPECT_EQ(inbox_frame_text(Updated{nullptr}), R"({"kind":"updated","data":{"item":null}})");
  EXPECT_EQ(inbox_frame_text(status_error(401)),
            R"({"kind":"error","data":{"code":"unauthorized","message":"Inbox stream returned HTTP 401."}})");
  EXPECT_EQ(inbox_frame_text(Done{}), R"({"kind":"done","data":{}})");
}

asio::awaitable<void> oversized_then_refused(Exchange& ex) {
  static std::atomic<int> calls{0};
  if (calls++ % 2 == 1) {
    co_await ex.respond(400, "");
    co_return;
  }
  test::Headers h{{"content-type", "text/event-stream"}};
  co_await ex.head(200, std::move(h));
  for (int i = 0; i < 17; ++i) co_await ex.chunk(std::string(1 << 20, 'x'));
  co_await ex.end();
}

TEST(Inbox, EndsAndBudget) {
  struct Case {
    const char* name;
    test::Handler handler;
    std::vector<std::string> frames;
    std::size_t requests;
  };
  const std::string budget = error_frame("reconnect_budget_exhausted", "Inbox realtime connection lost; falling back to refresh.");
  const std::vector<Case> cases = {
      {"401", test::reply(401, ""), {error_frame("unauthorized", "Inbox stream returned HTTP 401."), kDone}, 1},
      {"403", test::reply(403, ""), {error_frame("forbidden", "Inbox stream returned HTTP 403."), kDone}, 1},
      {"503 is not retried", test::reply(503, ""), {error_frame("http_503", "Inbox stream returned HTTP 503."), kDone}, 1},
      {"keep-alives only", test::sse_reply({": ka\n\nevent: ping\ndata: {\"type\":\"inbox.created\"}\n\n",
                                            "data: {\"type\":\"inbox.other\"}\n\ndata: {bad\n\n"}),
       {budget, kDone}, 12},
      {"oversized, then refused", &oversized_then_refused,
       {error_frame("http_400", "Inbox stream returned HTTP 400."), kDone}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService fake;
    fake.route("GET", kPath, c.handler);
    auto state = test::stream_test_state(fake.base_url());
    sse::InboxStreamRegistry registry;
    FrameLog log;
    auto result = runtime::block_on(inbox_subscribe(*state, registry, "s", log.channel(), quick()));
    ASSERT_TRUE(result);
    EXPECT_EQ(log.texts(), c.frames);
    EXPECT_EQ(fake.requests().size(), c.requests);
    EXPECT_TRUE(registry.entries.empty());
  }
}

TEST(Inbox, OneItemPerConnectionNeverExhaustsTheBudget) {
  FakeService fake;
  auto count = std::make_shared<std::atomic<int>>(0);
  fake.route("GET", kPath, [count](Exchange& ex) -> asio::awaitable<void> {
    const int n = ++*count;
    test::Headers h{{"content-type", "text/event-stream"}};
    co_await ex.head(200, std::move(h));
    std::string type = n % 2 ? "inbox.created" : "inbox.updated";
    co_await ex.chunk("id: i" + std::to_string(n) + "\ndata: {\"type\":\"" + type + "\"}\n\n");
    co_await ex.end();
  });
  auto state = test::stream_test_state(fake.base_url());
  sse::InboxStreamRegistry registry;
  FrameLog log;
  chat::StreamTimings never;
  never.pause = [] { return 60s; };  // an item resets the attempts without a pause
  auto pending = std::async(std::launch::async,
                            [&] { return runtime::block_on(inbox_subscribe(*state, registry, "s", log.channel(), never)); });
  ASSERT_TRUE(log.wait_for(15));
  sse::registry_unsubscribe(registry, "s");
  ASSERT_TRUE(pending.get());
  const auto frames = log.frames();
  EXPECT_EQ(frames[0].dump(), R"({"data":{"item":null},"kind":"created"})");
  EXPECT_EQ(frames[1]["kind"], "updated");
  EXPECT_EQ(fake.requests()[14].header("last-event-id"), "i14");
  EXPECT_TRUE(registry.entries.empty());
}

TEST(Inbox, UnsubscribeDuringPause) {
  FakeService fake;
  fake.route("GET", kPath, test::sse_reply({": nothing\n\n"}));
  auto state = test::stream_test_state(fake.base_url());
  sse::InboxStreamRegistry registry;
  FrameLog log;
  chat::StreamTimings slow;
  slow.pause = [] { return 60s; };
  auto pending = std::async(std::launch::async,
                            [&] { return runtime::block_on(inbox_subscribe(*state, registry, "s", log.channel(), slow)); });
  ASSERT_TRUE(fake.wait_until([](const FakeService& f) { return !f.requests().empty(); }));
  sse::registry_unsubscribe(registry, "s");
  ASSERT_TRUE(pending.get());
  EXPECT_TRUE(log.frames().empty());
}

}  // namespace
}  // namespace corvanelle::inbox
