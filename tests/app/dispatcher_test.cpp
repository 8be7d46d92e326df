/*
 * Tests the dispatcher through the testing::invoke helper and a recording resolver. The cases
 * cover unknown names, answers and exact argument-error texts, cancelling a subscription, and the
 * answers of task commands. Other tests check that blocked calls hold up no one when run through a
 * router, that JSON answers keep their member order in the text, how device ids are elected, and
 * how the worker switch is read from the command line. Each test builds its own AppState with
 * make_state or create_app_state, so no state carries over between tests.
 */
#include "app/dispatcher.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "app/call.hpp"
#include "app/device_id.hpp"
#include "app/entry.hpp"
#include "corvanelle/build_settings.hpp"
#include "support/fake_service.hpp"

namespace corvanelle::app {
namespace {

using nlohmann::json;
using testing::invoke;

// An unknown name makes invoke_handler return false and leaves the resolver untouched.
// plugin:window|close is also refused here, although permission_table grants it.
TEST(Dispatcher, UnknownNamesAreNotHandledAndNotAnswered) {
  auto owned = testing::make_state();
  AppState& state = *owned;
  for (const std::string& name : std::vector<std::string>{"Host_os", "host_os ", "", std::string(28, 'x'), "plugin:window|close"}) {
    SCOPED_TRACE(name);
    auto call = invoke(state, name, json::object());
    EXPECT_FALSE(call.handled);
    EXPECT_EQ(call.resolver->answers(), 0);
  }
}

TEST(Dispatcher, AnswersAndArgumentErrors) {
  auto owned = testing::make_state();
  AppState& state = *owned;
  // A bytes payload, used to check that a command with JSON arguments refuses it.
  fw::RawBody raw{"bytes", {}};
  struct Case {
    std::string name;
    std::string command;
    std::variant<json, fw::RawBody> payload;
    bool ok;
    json answer;
  };
  // Error texts are compared whole: "invalid args `key` for command `name`: " followed by the
  // specific reason.
  const Case cases[] = {
      {"host_os", "host_os", json::object(), true, "linux"},
      {"deep link scheme", "deep_link_scheme", json::object(), true, "corvanelle"},
      {"updater", "updater_is_enabled", json::object(), true, true},
      {"missing key", "thread_stream_unsubscribe", json::object(), false,
       "invalid args `subId` for command `thread_stream_unsubscribe`: command thread_stream_unsubscribe missing "
       "required key subId"},
      {"wrong type", "device_id_elect", json{{"candidate", 5}}, false,
       "invalid args `candidate` for command `device_id_elect`: invalid type: integer `5`, expected a string"},
      {"bytes to a json command", "inbox_unsubscribe", raw, false,
       "invalid args `subId` for command `inbox_unsubscribe`: command inbox_unsubscribe expected a value for key "
       "subId but the IPC call used a bytes payload"},
      {"unsubscribe unknown id", "inbox_unsubscribe", json{{"subId", "nobody"}}, true, nullptr},
      {"rect object with extra key", "window_maximize_button_rect",
       json{{"rect", {{"right", 1}, {"top", 2.5}, {"width", 3}, {"height", 4}, {"x", true}}}}, true, nullptr},
      {"rect array", "window_maximize_button_rect", json{{"rect", {1, 2, 3, 4}}}, true, nullptr},
      {"rect array of three", "window_maximize_button_rect", json{{"rect", {1, 2, 3}}}, false,
       "invalid args `rect` for command `window_maximize_button_rect`: invalid length 3, expected struct "
       "ButtonRect with 4 elements"},
      {"rect member string", "window_maximize_button_rect",
       json{{"rect", {{"right", "1"}, {"top", 2}, {"width", 3}, {"height", 4}}}}, false,
       "invalid args `rect` for command `window_maximize_button_rect`: invalid type: string \"1\", expected f64"},
      {"rect without right and top", "window_maximize_button_rect", json{{"rect", {{"width", 3}, {"height", 4}}}},
       false, "invalid args `rect` for command `window_maximize_button_rect`: missing field `right`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto call = invoke(state, c.command, c.payload);
    ASSERT_TRUE(call.handled);
    auto answer = call.resolver->wait();
    ASSERT_TRUE(answer.has_value());
    // On a mismatch, the error text is printed to show what came instead.
    ASSERT_EQ(answer->has_value(), c.ok) << (answer->has_value() ? "" : answer->error().dump());
    if (c.ok) {
      EXPECT_EQ(std::get<json>(**answer), c.answer);
    } else {
      EXPECT_EQ(answer->error(), c.answer);
    }
    // Every handled call answers exactly once, whether it succeeds or fails.
    EXPECT_EQ(call.resolver->answers(), 1);
  }
}

TEST(Dispatcher, MaximizeButtonRectNeedsAWindow) {
  auto owned = testing::make_state();
  AppState& state = *owned;
  // An empty window label means the call does not come from a window, and the command refuses it.
  auto call = invoke(state, "window_maximize_button_rect", json{{"rect", {1, 2, 3, 4}}}, "");
  auto answer = call.resolver->wait();
  ASSERT_TRUE(answer && !answer->has_value());
  EXPECT_EQ(answer->error(), "the calling webview is not a window");
}

TEST(Dispatcher, UnsubscribeCancelsTheRegisteredStream) {
  auto owned = testing::make_state();
  AppState& state = *owned;
  // The receiver returned here sees the cancellation, and the registry entry must be gone after
  // the unsubscribe.
  auto receiver = streams::registry_insert(state.chat_streams, "s1");
  EXPECT_FALSE(receiver.is_cancelled());
  auto call = invoke(state, "chat_stream_unsubscribe", json{{"subId", "s1"}});
  ASSERT_TRUE(call.resolver->wait().value().has_value());
  EXPECT_TRUE(receiver.is_cancelled());
  EXPECT_TRUE(state.chat_streams.entries.empty());
  // A second unsubscribe answers null and changes nothing.
  auto again = invoke(state, "chat_stream_unsubscribe", json{{"subId", "s1"}});
  EXPECT_EQ(std::get<json>(**again.resolver->wait()), nullptr);
}

TEST(Dispatcher, TaskCommandsAnswerOnTheRuntime) {
  auto owned = testing::make_state();
  AppState& state = *owned;
  // A task command that fails before any work still answers, with its argument error.
  auto call = invoke(state, "local_mcp_connect", json::object());
  ASSERT_TRUE(call.handled);
  auto answer = call.resolver->wait();
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(answer->has_value());
  EXPECT_EQ(answer->error(), "invalid args `id` for command `local_mcp_connect`: command local_mcp_connect missing required key id");
}

// Ten documents being read at once (each holding its thread, as the document worker does for up to 30 s) do not
// hold up other calls: host_os and an unsubscribe answer while they wait.
TEST(Dispatcher, NoCallWaitsBehindBlockedDocuments) {
  auto owned = testing::make_state();
  AppState& state = *owned;
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  int reading = 0;
  auto routing = router_config(state);
  // Only the application handler is replaced; every command other than mask_document is passed to
  // the real invoke_handler.
  routing.application = [&](fw::Invocation&& inv) {
    if (inv.command == "mask_document") {  // a stand-in of a slow document worker
      std::unique_lock lock(m);
      ++reading;
      cv.notify_all();
      // Each mask_document holds its thread until release is set, counting itself in reading
      // first.
      cv.wait(lock, [&] { return release; });
      inv.resolver->respond(fw::ok("read"));
      return true;
    }
    return invoke_handler(state, std::move(inv));
  };
  fw::Router router(std::move(routing), state.host);
  // However the test ends, the documents are let go before the router waits for its threads.
  struct Release {
    std::mutex& m;
    std::condition_variable& cv;
    bool& release;
    void now() {
      {
        std::lock_guard lock(m);
        release = true;
      }
      cv.notify_all();
    }
    ~Release() { now(); }
  } release_at_end{m, cv, release};
  auto route = [&router](std::string command, json args) {
    auto answer = std::make_shared<testing::RecordingResolver>();
    fw::route(router, {std::move(command), "main", std::move(args)}, answer, nullptr);
    return answer;
  };
  std::vector<std::shared_ptr<testing::RecordingResolver>> documents;
  for (int i = 0; i < 10; ++i) documents.push_back(route("mask_document", json::object()));
  {
    std::unique_lock lock(m);
    // All ten handlers must be waiting at the same time within 10 s, which proves each got its own
    // thread.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return reading == 10; }))
        << "every document got a thread";
  }
  // host_os and inbox_unsubscribe must answer while all ten documents are still held.
  auto os = route("host_os", json::object())->wait();
  ASSERT_TRUE(os && *os);
  EXPECT_EQ(std::get<json>(**os), "linux");
  auto unsubscribed = route("inbox_unsubscribe", json{{"subId", "s"}})->wait();
  ASSERT_TRUE(unsubscribed && *unsubscribed);
  release_at_end.now();
  // Once released, each document must answer.
  for (auto& d : documents) EXPECT_TRUE(d->wait().has_value());
}

// Answers whose member order is fixed are written in that order, not as a sorted value.
TEST(Dispatcher, AnswersKeepTheirMemberOrder) {
  const std::string platform = "platform.claude.com";
  // The fake service runs TLS for platform.claude.com, and its token reply lists scope before
  // access_token.
  corvanelle::test::FakeService fake({.tls = true, .hosts = {platform}});
  fake.route("POST", "/v1/oauth/token",
             corvanelle::test::reply(200, R"({"scope":"user:inference","access_token":"at","expires_in":10})",
                                     {{"content-type", "application/json"}}));
  corvanelle::test::RecordingHost recorder;
  StateOptions options;
  // The HTTP options trust the fake's CA file and send platform.claude.com:443 to the fake's local
  // port.
  options.http = {fake.ca_file(), {{platform + ":443", "127.0.0.1:" + std::to_string(fake.port())}}};
  auto created = create_app_state(recorder.host(), std::move(options));
  ASSERT_TRUE(created);
  AppState& state = **created;

  const std::string auth = "https://" + std::string(build::dev_auth_host);
  const std::string api = "https://" + std::string(build::dev_api_host);
  auto init = invoke(state, "gateway_init", json{{"authUrl", auth}, {"apiUrl", api}});
  ASSERT_EQ(testing::answer_text(init), "null");
  auto urls = invoke(state, "gateway_get_base_urls", json::object());
  // Sorted order would put "api" before "auth"; the answer keeps auth first.
  EXPECT_EQ(testing::answer_text(urls), R"({"auth":")" + auth + R"(","api":")" + api + R"("})");

  auto begin = invoke(state, "claude_auth_begin", json::object());
  ASSERT_EQ(testing::answer_text(begin).substr(0, 9), "\"https://");
  auto complete = invoke(state, "claude_auth_complete", json{{"code", "the-code"}});
  const std::string text = testing::answer_text(complete);
  // access_token comes first and refresh_token is null, although the reply listed scope first.
  // Only the text before expires_at is compared.
  EXPECT_EQ(text.substr(0, text.find(R"("expires_at")")), R"({"access_token":"at","refresh_token":null,)");
  // The reply's scope string "user:inference" comes back as a one-element scopes array, last in
  // the answer.
  EXPECT_TRUE(text.ends_with(R"(,"scopes":["user:inference"]})")) << text;
}

// Sixteen threads race with different candidates, and all must receive the same single winner.
TEST(DeviceId, ConcurrentFirstCallsElectExactlyOne) {
  DeviceIdCell cell;
  EXPECT_FALSE(cell.elected());
  std::vector<std::thread> threads;
  std::vector<std::string> answers(16);
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] { answers[i] = cell.elect("candidate-" + std::to_string(i)); });
  }
  for (auto& t : threads) t.join();
  for (const auto& a : answers) EXPECT_EQ(a, answers[0]);
  EXPECT_EQ(cell.elected(), answers[0]);
  // Once a candidate is elected, a later candidate is ignored.
  EXPECT_EQ(cell.elect("later"), answers[0]);
}

TEST(DeviceId, EachApplicationStateElectsItsOwn) {
  auto first = testing::make_state();
  auto second = testing::make_state();
  auto elect = [](AppState& state, std::string candidate) {
    auto call = invoke(state, "device_id_elect", json{{"candidate", std::move(candidate)}});
    return std::get<json>(**call.resolver->wait());
  };
  EXPECT_EQ(elect(*first, "a"), "a");
  EXPECT_EQ(elect(*first, "b"), "a");
  // An empty candidate wins like any other, and "c" later gets back the empty string.
  EXPECT_EQ(elect(*second, ""), "") << "the empty string is a candidate too";
  EXPECT_EQ(elect(*second, "c"), "");
}

TEST(WorkerSwitch, ExactArgumentAfterTheProgramPath) {
  struct Case {
    std::string name;
    std::vector<const char*> argv;
    bool worker;
  };
  const Case cases[] = {
      {"alone", {"corvanelle", "--corvanelle-extract-pdf"}, true},
      {"after another argument", {"corvanelle", "--x", "--corvanelle-extract-pdf"}, true},
      {"twice", {"corvanelle", "--corvanelle-extract-pdf", "--corvanelle-extract-pdf"}, true},
      {"with a value", {"corvanelle", "--corvanelle-extract-pdf=1"}, false},
      {"other case", {"corvanelle", "--Corvanelle-Extract-Pdf"}, false},
      {"prefix", {"corvanelle", "--corvanelle-extract-pd"}, false},
      {"only as program path", {"--corvanelle-extract-pdf"}, false},
      {"no arguments", {"corvanelle"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wants_worker(c.argv), c.worker);
  }
}

}  // namespace
}  // namespace corvanelle::app
