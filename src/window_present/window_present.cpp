/*
 * Keeps the main window alive and brings it back. A close request hides it instead of closing it,
 * and a second launch or a reopen event brings it forward again; each change is announced to the
 * page by an emitted event. Presses of mouse buttons 8 and 9 become back and forward events,
 * throttled through a shared, mutex-guarded last-emission time.
 */
#include "window_present/window_present.hpp"

namespace corvanelle::window_present {

void bring_main_window_forward(const fw::Host& host) {
  // With no main window, only the application is activated and no shown event is emitted.
  if (host.window_exists(main_label)) {
    host.window_action(main_label, fw::WindowAction::unminimize);
    host.window_action(main_label, fw::WindowAction::show);
    host.window_action(main_label, fw::WindowAction::focus);
    fw::emit(host, window_shown_event, nullptr);
  }
  host.activate();
}

void single_instance_callback(const fw::Host& host, const std::vector<std::string>&, const std::string&) {
  bring_main_window_forward(host);
}

void on_run_event(const fw::Host& host, fw::RunEventKind event) {
  if (event == fw::RunEventKind::reopen) bring_main_window_forward(host);
}

void emit_window_hidden(const fw::Host& host) { fw::emit(host, window_hidden_event, nullptr); }

void on_main_window_event(const fw::Host& host, fw::WindowEvent& event) {
  // Other windows and other event kinds are left as they are, so only the main window is kept from
  // closing.
  if (event.label != main_label || event.kind != fw::WindowEventKind::close_requested) return;
  host.window_action(main_label, fw::WindowAction::hide);
  emit_window_hidden(host);
  // The requested close is refused, so the hidden window stays for a later
  // bring_main_window_forward to find.
  event.prevent_close = true;
}

bool emit_mouse_navigation(MouseNavigationState& state, std::string_view direction, Clock::time_point now,
                           const std::function<void(std::string_view)>& emit) {
  std::lock_guard lock(state.mutex);
  if (state.last_emitted) {
    // A time earlier than the last emission is refused rather than read as a gap.
    if (now < *state.last_emitted) return false;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *state.last_emitted).count();
    // Exactly 200 ms is still too soon, and truncation to whole milliseconds makes 200.9 ms count
    // as 200. With the last emission at 1000 ms, a press at 1200 is refused and one at 1201 is
    // emitted.
    if (ms <= 200) return false;
  }
  emit(direction);
  // The time is recorded only after emit has run, still under the lock, so concurrent presses
  // cannot both pass the check.
  state.last_emitted = now;
  return true;
}

bool on_mouse_navigation(const fw::Host& host, MouseNavigationState& state, const fw::MouseButtonEvent& event,
                         Clock::time_point now) {
  // False lets every other button pass on to the page.
  if (event.button != 8 && event.button != 9) return false;
  // A release of button 8 or 9 emits nothing but still returns true, so it is swallowed.
  if (event.pressed) {
    emit_mouse_navigation(state, event.button == 8 ? "back" : "forward", now,
                          [&](std::string_view d) { fw::emit(host, "mouse-navigation", std::string(d)); });
  }
  return true;
}

}  // namespace corvanelle::window_present
