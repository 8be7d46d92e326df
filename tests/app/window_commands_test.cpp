/*
 * Drives the window and link commands through the dispatcher against a recording host, checking
 * each answer together with the exact host calls it caused. It also registers an app page, serves
 * it through the artifact scheme and releases it, and checks a state made without windows. The
 * fixture's opener wraps the recorder's own launcher so that links can fail on request.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "call.hpp"
#include "support/recording_host.hpp"

namespace t = corvanelle::app::testing;
namespace artifact = corvanelle::artifact;
using corvanelle::app::AppState;
using nlohmann::json;

namespace {

// Flattens the resolver's result into one JSON value so a case compares with a single EXPECT_EQ:
// "no answer" when none came, {err} for an error and {ok} for a result.
json answer(t::Call& call) {
  auto r = call.resolver->wait();
  if (!r) return "no answer";
  if (!*r) return json{{"err", r->error()}};
  return json{{"ok", std::get<json>(**r)}};
}

class WindowCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    recorder.windows["main"] = {false, 1.0};
    recorder.windows["menubar"] = {true, 1.0};
    auto host = recorder.host();
    // Links with "fail" in them have no handler; with "throw", the opener's own task fails.
    host.open_uri = [launch = host.open_uri](std::string_view uri) -> std::expected<void, std::string> {
      // The recorder's launcher runs first every time, so the failing links still leave a launch
      // line, as the launcher-failure and opener-task-failure cases expect.
      auto launched = launch(uri);
      // The throw follows the recording, and the case expects the dispatcher to answer it as
      // "opener task failed: …".
      if (uri.find("throw") != std::string_view::npos) throw std::runtime_error("no threads left");
      if (uri.find("fail") != std::string_view::npos) return std::unexpected("no handler for it");
      return launched;
    };
    owned = t::make_state(std::move(host));
    ASSERT_NE(owned, nullptr);
  }
  corvanelle::test::RecordingHost recorder;
  std::unique_ptr<AppState> owned;
};

}  // namespace

TEST_F(WindowCommands, AnswerAndReachTheWindowSide) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  struct Case {
    const char* name;
    std::string command;
    json args;
    json expected;
    std::vector<std::string> effects;
  };
  // The refused scheme and the argument errors expect no effects, so those checks must come before
  // the opener is reached.
  const Case cases[] = {
      {"present", "present_main_window", json::object(), json{{"ok", nullptr}},
       {"unminimize main", "show main", "focus main", "emit corvanelle://window-shown null", "activate"}},
      {"hide", "hide_menubar_window", json::object(), json{{"ok", nullptr}}, {"hide menubar"}},
      {"open mailto", "open_external", json{{"url", "mailto:a@example.com"}}, json{{"ok", nullptr}},
       {"launch mailto:a@example.com"}},
      {"open refused scheme", "open_external", json{{"url", "file:///etc/passwd"}},
       json{{"err", "refusing to open a `file:` link"}}, {}},
      {"launcher failure", "open_external", json{{"url", "https://example.com/fail"}},
       json{{"err", "no handler for it"}}, {"launch https://example.com/fail"}},
      {"opener task failure", "open_external", json{{"url", "https://example.com/throw"}},
       json{{"err", "opener task failed: no threads left"}}, {"launch https://example.com/throw"}},
      {"open without url", "open_external", json::object(),
       json{{"err", "invalid args `url` for command `open_external`: command open_external missing required key url"}},
       {}},
      {"register bad id", "mcp_app_register", json{{"id", "ABC"}, {"html", "<p>"}, {"csp", "x"}},
       json{{"err", "id must be 32 lowercase hex characters"}}, {}},
      {"register without csp", "mcp_app_register", json{{"id", id}, {"html", "<p>"}, {"csp", ""}},
       json{{"err", "csp is required"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing it for each case leaves only that command's host calls in the list, without calls
    // from setup or earlier cases.
    recorder.clear();
    auto call = t::invoke(*owned, c.command, c.args);
    ASSERT_TRUE(call.handled);
    EXPECT_EQ(answer(call), c.expected);
    EXPECT_EQ(recorder.calls(), c.effects);
  }
}

TEST_F(WindowCommands, RegisteredAppPagesAreServedUntilReleased) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  const std::string uri = "corvanelle-artifact://localhost/app/" + id;
  auto reg = t::invoke(*owned, "mcp_app_register", json{{"id", id}, {"html", "<p>app</p>"}, {"csp", "default-src 'none'"}});
  EXPECT_EQ(answer(reg), (json{{"ok", nullptr}}));
  // serve_artifact reads the same mcp_apps registry that the command filled, so a 200 shows the
  // registration took effect.
  auto served = artifact::serve_artifact({"GET", uri}, &owned->mcp_apps);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "<p>app</p>");

  for (int i = 0; i < 2; ++i) {  // releasing twice answers null both times
    auto rel = t::invoke(*owned, "mcp_app_release", json{{"id", id}});
    EXPECT_EQ(answer(rel), (json{{"ok", nullptr}}));
  }
  EXPECT_EQ(artifact::serve_artifact({"GET", uri}, &owned->mcp_apps).status, 404);
}

// make_state without a host gives a state with no windows: presenting still answers null, but
// opening a link answers with an error.
TEST(WindowCommandsHeadless, WithoutWindowsPresentingDoesNothingAndLinksFail) {
  auto owned = t::make_state();
  ASSERT_NE(owned, nullptr);
  auto present = t::invoke(*owned, "present_main_window", json::object());
  EXPECT_EQ(answer(present), (json{{"ok", nullptr}}));
  auto open = t::invoke(*owned, "open_external", json{{"url", "https://example.com/"}});
  EXPECT_EQ(answer(open), (json{{"err", "opening links is not available without a window"}}));
}
