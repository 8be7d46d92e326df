#include "app/dispatcher.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "app/call.hpp"
#include "app/device_id.hpp"
#include "app/entry.hpp"

namespace corvanelle::app {
namespace {

using nlohmann::json;
using testing::invoke;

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
  fw::RawBody raw{"bytes", {}};
  struct Case {
    std::string name;
    std::string command;
    std::variant<json, fw::RawBody> payload;
    bool ok;
    json answer;
  };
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
    ASSERT_EQ(answer->has_value(), c.ok) << (answer->has_value() ? "" : answer->error().dump());
    if (c.ok) {
      EXPECT_EQ(std::get<json>(**answer), c.answer);
    } else {
      EXPECT_EQ(answer->error(), c.answer);
    }
    EXPECT_EQ(call.resolver->answers(), 1);
  }
}

TEST(Dispatcher, MaximizeButtonRectNeedsAWindow) {
  auto owned = testing::make_state();
  AppState& state = *owned;
  auto call = invoke(state, "window_maximize_button_rect", json{{"rect", {1, 2, 3, 4}}}, "");
  auto answer = call.resolver->wait();
  ASSERT_TRUE(answer && !answer->has_value());
  EXPECT_EQ(answer->error(), "the calling webview is not a window");
}

TEST(Dispatcher, UnsubscribeCancelsTheRegisteredStream) {
  auto owned = testing::make_state();
  AppState& state = *owned;
  auto receiver = sse::registry_insert(state.chat_streams, "s1");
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
  // Task commands whose area is not in this build answer a plain message instead of hanging.
  auto call = invoke(state, "local_mcp_list", json::object());
  ASSERT_TRUE(call.handled);
  auto answer = call.resolver->wait();
  ASSERT_TRUE(answer.has_value());
  if (!answer->has_value()) {
    EXPECT_EQ(answer->error(), "local_mcp_list is not available in this build");
  }
}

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
