// The tray icon's small window: shown under the pointer on a click, hidden when it loses the focus.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "fw/app.hpp"
#include "fw/host.hpp"

namespace corvanelle::menubar_window {

inline constexpr std::string_view label = "menubar";
using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC: does not advance while the system sleeps

// When the window was last hidden (none until the first hide).
struct MenubarState {
  std::mutex mutex;
  std::optional<Clock::time_point> last_hidden;
};

// The window's settings: 360 by 500, fixed size, hidden, transparent, no decorations, always on top.
fw::WindowSettings menubar_window_settings();

// Tray menu items, in order.
std::vector<fw::TrayItem> tray_items();

// True when a click at `now` comes within 150 ms of the last hide (the click that took the focus away).
bool click_too_soon(MenubarState& state, Clock::time_point now);
void record_hidden(MenubarState& state, Clock::time_point now);

struct LogicalPoint {
  double x = 0, y = 0;
};
// The window's top-left corner: centred under the pointer, 16 points below it. The scale is that of the first
// monitor containing the pointer (edges included), else the window's own, else 1.0.
LogicalPoint menubar_position(fw::PhysicalPoint pointer, const std::vector<fw::Monitor>& monitors,
                              std::optional<double> window_scale);

// The handlers (main thread) and the command body. `now` comes from Clock unless a test gives it.
void toggle_menubar_window(const fw::Host& host, MenubarState& state, Clock::time_point now = Clock::now());
void on_menubar_window_event(const fw::Host& host, MenubarState& state, const fw::WindowEvent& event,
                             Clock::time_point now = Clock::now());
void hide_menubar_window(const fw::Host& host, MenubarState& state, Clock::time_point now = Clock::now());
// "open" brings the main window forward, "update" also asks the page to check for updates, "quit" ends the
// process with code 0; any other id is ignored.
void on_tray_menu_event(const fw::Host& host, std::string_view id);

}  // namespace corvanelle::menubar_window
