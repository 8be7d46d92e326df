// The window logic of the tray, the menu-bar window, the main window and mouse navigation, run against a
// recording host with a fake clock.
#include <gtest/gtest.h>

#include "external/external.hpp"
#include "menubar_window/menubar_window.hpp"
#include "runtime/runtime.hpp"
#include "support/recording_host.hpp"
#include "window_present/window_present.hpp"

namespace fw = corvanelle::fw;
namespace test = corvanelle::test;
namespace mb = corvanelle::menubar_window;
namespace wp = corvanelle::window_present;
using namespace std::chrono_literals;

namespace {
// Fixture: a recording host with a visible main window at scale 1.0, a hidden menu-bar window at
// scale 2.0, the pointer at (2000, 10) and two monitors side by side.
struct ShellWindows : ::testing::Test {
  // Fake time base; every call takes an explicit time point relative to t0.
  mb::Clock::time_point t0 = mb::Clock::time_point{} + 1h;
  std::unique_ptr<test::RecordingHost> recorder;
  fw::Host host;
  void SetUp() override {
    recorder = std::make_unique<test::RecordingHost>();
    recorder->windows["main"] = {true, 1.0};
    recorder->windows["menubar"] = {false, 2.0};
    recorder->cursor = fw::PhysicalPoint{2000, 10};
    recorder->monitors = {{0, 0, 1920, 1080, 1.0}, {1920, 0, 3840, 2160, 2.0}};
    host = recorder->host();
  }
  std::vector<std::string> calls() { return recorder->calls(); }
  // Dereferences the optional, so it is used only for windows that exist.
  bool visible(std::string_view label) { return *host.window_is_visible(label); }
};
}  // namespace

TEST_F(ShellWindows, MenubarPlacement) {
  struct Case {
    const char* name;
    fw::PhysicalPoint pointer;
    std::optional<double> own_scale;
    double x, y;
  };
  const std::vector<fw::Monitor> monitors = {{0, 0, 1920, 1080, 1.0}, {1920, 0, 3840, 2160, 2.0}};
  // The expected values fit x = pointer.x / scale − 180 and y = pointer.y / scale + 16, using the
  // scale of the monitor that holds the pointer. For example, (2000, 10) on the second monitor
  // gives 2000 / 2 − 180 = 820 and 10 / 2 + 16 = 21. own_scale is used only outside every monitor,
  // and 1.0 when it is absent too: −400 − 180 = −580.
  const std::vector<Case> cases = {
      {"second monitor, scale 2", {2000, 10}, 1.5, 820, 21},
      {"first monitor", {500, 0}, 2.0, 320, 16},
      {"shared edge takes the first listed", {1920, 100}, 2.0, 1740, 116},
      {"outside every monitor uses own scale", {-400, -20}, 2.0, -380, 6},
      {"outside, no own scale: 1.0", {-400, -20}, std::nullopt, -580, -4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = mb::menubar_position(c.pointer, monitors, c.own_scale);
    EXPECT_DOUBLE_EQ(p.x, c.x);
    EXPECT_DOUBLE_EQ(p.y, c.y);
  }
}

TEST_F(ShellWindows, MenubarClickAfterHide) {
  struct Case {
    const char* name;
    std::optional<std::chrono::microseconds> since_hide;
    bool shown;
  };
  // A toggle less than 150 ms after a hide is ignored; at 150 ms and later it shows the window, so
  // the bound is inclusive.
  const std::vector<Case> cases = {
      {"never hidden", std::nullopt, true},
      {"149 ms", 149ms, false},
      {"149.999 ms", 149999us, false},
      {"150 ms", 150ms, true},
      {"1 s", 1s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilds the recorder and host, so each case starts with the menu-bar window hidden and an
    // empty log.
    SetUp();
    mb::MenubarState state;
    if (c.since_hide) mb::hide_menubar_window(host, state, t0);
    recorder->clear();
    mb::toggle_menubar_window(host, state, t0 + c.since_hide.value_or(0us));
    EXPECT_EQ(visible("menubar"), c.shown);
    if (c.shown) {
      // Positioned at the placement for the pointer (820, 21), shown, positioned again, then
      // focused.
      std::vector<std::string> want = {"position menubar 820.000000 21.000000", "show menubar",
                                       "position menubar 820.000000 21.000000", "focus menubar"};
      EXPECT_EQ(calls(), want);
    } else {
      EXPECT_TRUE(calls().empty());
    }
  }
}

TEST_F(ShellWindows, MenubarOneClickCloses) {
  mb::MenubarState state;
  mb::toggle_menubar_window(host, state, t0);
  ASSERT_TRUE(visible("menubar"));
  // Clicking the icon takes the focus: the window hides and records the time; the release comes 40 ms later.
  mb::on_menubar_window_event(host, state, {"menubar", fw::WindowEventKind::unfocused}, t0 + 1s);
  // Only 40 ms after the focus loss hid it, so the click that caused the hide does not reopen the
  // window.
  mb::toggle_menubar_window(host, state, t0 + 1s + 40ms);
  EXPECT_FALSE(visible("menubar"));
  // A visible window is hidden by a click without recording the time.
  mb::toggle_menubar_window(host, state, t0 + 2s);
  ASSERT_TRUE(visible("menubar"));
  mb::toggle_menubar_window(host, state, t0 + 2s + 10ms);
  EXPECT_FALSE(visible("menubar"));
  // The previous hide came from the toggle, which records no time, so the toggle 10 ms later shows
  // the window again at once.
  mb::toggle_menubar_window(host, state, t0 + 2s + 20ms);
  EXPECT_TRUE(visible("menubar"));
  // No pointer position: nothing is shown.
  host.window_action("menubar", fw::WindowAction::hide);
  recorder->cursor.reset();
  mb::toggle_menubar_window(host, state, t0 + 10s);
  EXPECT_FALSE(visible("menubar"));
  // Other windows' focus changes are not this hook's.
  mb::on_menubar_window_event(host, state, {"main", fw::WindowEventKind::unfocused}, t0 + 20s);
  // Still the time of the menu-bar window's own focus loss.
  EXPECT_EQ(state.last_hidden, t0 + 1s);
}

TEST_F(ShellWindows, MainWindowPresentAndClose) {
  fw::WindowEvent close{"main", fw::WindowEventKind::close_requested};
  // A close request for main is turned into a hide: prevent_close is set and window-hidden is
  // emitted.
  wp::on_main_window_event(host, close);
  EXPECT_TRUE(close.prevent_close);
  EXPECT_FALSE(visible("main"));
  fw::WindowEvent other{"menubar", fw::WindowEventKind::close_requested};
  wp::on_main_window_event(host, other);
  EXPECT_FALSE(other.prevent_close);

  // A second instance brings the main window forward: unminimize, show, focus, emit window-shown,
  // then activate the app.
  wp::single_instance_callback(host, {"corvanelle", "corvanelle://x"}, "/");
  EXPECT_TRUE(visible("main"));
  std::vector<std::string> want = {"hide main", "emit corvanelle://window-hidden null", "unminimize main", "show main",
                                   "focus main", "emit corvanelle://window-shown null", "activate"};
  EXPECT_EQ(calls(), want);

  recorder->clear();
  recorder->windows.erase("main");
  // With no main window, only the app activation remains.
  wp::bring_main_window_forward(host);
  EXPECT_EQ(calls(), std::vector<std::string>{"activate"});
}

TEST_F(ShellWindows, TrayMenu) {
  mb::on_tray_menu_event(host, "update");
  EXPECT_EQ(calls().front(), "emit tray:check-updates null");
  recorder->clear();
  // Menu ids are matched exactly; "Open" matches none and does nothing.
  mb::on_tray_menu_event(host, "Open");
  EXPECT_TRUE(calls().empty());
  mb::on_tray_menu_event(host, "quit");
  // quit exits with code 0.
  EXPECT_EQ(recorder->exit_code, 0);
}

TEST_F(ShellWindows, MouseNavigationDebounce) {
  struct Press {
    std::chrono::milliseconds at;
    unsigned button;
  };
  struct Case {
    const char* name;
    std::vector<Press> presses;
    std::vector<std::string> emitted;
  };
  // Button 8 is back and 9 is forward. A press within 200 ms of the last emitted one, 200
  // included, is swallowed in either direction. A swallowed press does not restart the wait: 0 ms
  // emits, 150 ms is swallowed, and 250 ms is 250 ms after the emit, so it goes out.
  const std::vector<Case> cases = {
      {"150 ms apart emit once", {{0ms, 8}, {150ms, 8}}, {"back"}},
      {"201 ms apart emit twice", {{0ms, 8}, {201ms, 8}}, {"back", "back"}},
      {"exactly 200 ms is suppressed", {{0ms, 9}, {200ms, 9}}, {"forward"}},
      {"quiet time shared by directions", {{0ms, 9}, {100ms, 8}}, {"forward"}},
      {"suppressed press does not extend", {{0ms, 8}, {150ms, 8}, {250ms, 8}}, {"back", "back"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wp::MouseNavigationState state;
    std::vector<std::string> emitted;
    for (auto p : c.presses) {
      recorder->clear();
      EXPECT_TRUE(wp::on_mouse_navigation(host, state, {true, p.button}, t0 + p.at));
      // Releases of navigation buttons are consumed too, but never emit.
      EXPECT_TRUE(wp::on_mouse_navigation(host, state, {false, p.button}, t0 + p.at + 5ms)) << "release swallowed";
      for (const auto& call : calls()) emitted.push_back(call);
    }
    std::vector<std::string> want;
    for (const auto& d : c.emitted) want.push_back("emit mouse-navigation \"" + d + "\"");
    EXPECT_EQ(emitted, want);
  }
  wp::MouseNavigationState state;
  recorder->clear();
  // Returning false leaves buttons 1 and 2 to other handlers, with nothing emitted.
  EXPECT_FALSE(wp::on_mouse_navigation(host, state, {true, 2}, t0)) << "middle button passes on";
  EXPECT_FALSE(wp::on_mouse_navigation(host, state, {true, 1}, t0));
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(wp::on_mouse_navigation(host, state, {true, 8}, t0));
  EXPECT_EQ(calls(), std::vector<std::string>{"emit mouse-navigation \"back\""});
}

TEST_F(ShellWindows, OpenExternal) {
  struct Case {
    const char* name;
    std::string url;
    std::string error;  // empty: launched
  };
  // Only https, mailto and tel are launched, with the scheme's case ignored. Any other scheme is
  // refused by name. Text that does not parse as an absolute URL, or holds white space or control
  // characters, is refused before the launcher runs.
  const std::vector<Case> cases = {
      {"https", "https://example.com/a?b=c", ""},
      {"upper-case scheme", "HTTPS://example.com", ""},
      {"mailto", "mailto:someone@example.com", ""},
      {"tel", "tel:+15551234", ""},
      {"ftp", "ftp://example.com", "refusing to open a `ftp:` link"},
      {"file", "file:///etc/passwd", "refusing to open a `file:` link"},
      {"own deep link", "corvanelle://open", "refusing to open a `corvanelle:` link"},
      {"javascript", "JavaScript:alert(1)", "refusing to open a `javascript:` link"},
      {"no scheme", "example.com/x", "not a valid URL: relative URL without a base"},
      {"empty", "", "not a valid URL: relative URL without a base"},
      {"empty host", "https://", "not a valid URL: empty host"},
      {"bad port", "https://a:99999/", "not a valid URL: invalid port number"},
      {"space inside", "https://a.b/x y", "not a valid URL: white space or a control character in the URL"},
      {"leading space", " https://a.b", "not a valid URL: white space or a control character in the URL"},
      {"line break", "https://a.b/\n--help", "not a valid URL: white space or a control character in the URL"},
      {"option-like", "-https://a.b", "not a valid URL: relative URL without a base"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> launched;
    // block_on waits for the asynchronous opener; the launcher stub records what it was handed.
    auto r = corvanelle::runtime::block_on(
        corvanelle::external::open_external_url(c.url, [&](std::string_view u) -> std::expected<void, std::string> {
          launched.emplace_back(u);
          return {};
        }));
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value());
      EXPECT_EQ(launched, std::vector<std::string>{c.url}) << "exactly the validated text";
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
      EXPECT_TRUE(launched.empty());
    }
  }
  // The launcher's own failure is passed on; the blocking task failing is the opener task's failure.
  struct Failure {
    const char* name;
    corvanelle::external::Launcher launch;
    std::string error;
  };
  // A launcher error is returned as is, an exception from the launcher becomes "opener task
  // failed: …", and a null launcher is its own error.
  const Failure failures[] = {
      {"launcher fails", [](std::string_view) -> std::expected<void, std::string> { return std::unexpected("no handler"); },
       "no handler"},
      {"task throws", [](std::string_view) -> std::expected<void, std::string> { throw std::runtime_error("boom"); },
       "opener task failed: boom"},
      {"no launcher", nullptr, "no system opener in this build"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    auto r = corvanelle::runtime::block_on(corvanelle::external::open_external_url("https://a.b", f.launch));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), f.error);
  }
}
