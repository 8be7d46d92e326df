// Bringing the main window back, and hiding it in place of closing it; extra mouse buttons as history steps.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fw/app.hpp"
#include "fw/host.hpp"

namespace corvanelle::window_present {

inline constexpr std::string_view main_label = "main";
inline constexpr std::string_view window_shown_event = "corvanelle://window-shown";
inline constexpr std::string_view window_hidden_event = "corvanelle://window-hidden";

// Unminimise, show, focus, emit "corvanelle://window-shown", activate the application. Never fails.
void bring_main_window_forward(const fw::Host& host);
// A second launch: its arguments and working directory are not used here.
void single_instance_callback(const fw::Host& host, const std::vector<std::string>& argv, const std::string& cwd);
void on_run_event(const fw::Host& host, fw::RunEventKind event);
// A close request of "main" hides it, emits "corvanelle://window-hidden" and prevents the close.
void on_main_window_event(const fw::Host& host, fw::WindowEvent& event);
void emit_window_hidden(const fw::Host& host);

// Extra mouse buttons as history steps, at most one "mouse-navigation" per 200 ms across both directions.
using Clock = std::chrono::steady_clock;
struct MouseNavigationState {
  std::mutex mutex;
  std::optional<Clock::time_point> last_emitted;
};
// Emits the direction unless the last emission is 200 ms or less ago; true when emitted.
bool emit_mouse_navigation(MouseNavigationState& state, std::string_view direction, Clock::time_point now,
                           const std::function<void(std::string_view)>& emit);
// The monitor: button 8 back and 9 forward; presses emit "mouse-navigation", releases of those buttons are
// swallowed silently, every other button passes on. True: swallow.
bool on_mouse_navigation(const fw::Host& host, MouseNavigationState& state, const fw::MouseButtonEvent& event,
                         Clock::time_point now = Clock::now());

}  // namespace corvanelle::window_present
