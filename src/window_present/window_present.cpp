#include "window_present/window_present.hpp"

namespace corvanelle::window_present {

void bring_main_window_forward() {
  if (fw::window_exists(main_label)) {
    fw::window_unminimize(main_label);
    fw::window_show(main_label);
    fw::window_focus(main_label);
    fw::emit(window_shown_event, nullptr);
  }
  fw::app_activate();
}

void single_instance_callback(const std::vector<std::string>&, const std::string&) { bring_main_window_forward(); }

void on_run_event(fw::RunEventKind event) {
  if (event == fw::RunEventKind::reopen) bring_main_window_forward();
}

void emit_window_hidden() { fw::emit(window_hidden_event, nullptr); }

void on_main_window_event(fw::WindowEvent& event) {
  if (event.label != main_label || event.kind != fw::WindowEventKind::close_requested) return;
  fw::window_hide(main_label);
  emit_window_hidden();
  event.prevent_close = true;
}

bool emit_mouse_navigation(MouseNavigationState& state, std::string_view direction, Clock::time_point now,
                           const std::function<void(std::string_view)>& emit) {
  std::lock_guard lock(state.mutex);
  if (state.last_emitted) {
    if (now < *state.last_emitted) return false;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *state.last_emitted).count();
    if (ms <= 200) return false;
  }
  if (emit)
    emit(direction);
  else
    fw::emit("mouse-navigation", std::string(direction));
  state.last_emitted = now;
  return true;
}

bool on_mouse_navigation(MouseNavigationState& state, const fw::MouseButtonEvent& event, Clock::time_point now,
                         const std::function<void(std::string_view)>& emit) {
  if (event.button != 8 && event.button != 9) return false;
  if (event.pressed) emit_mouse_navigation(state, event.button == 8 ? "back" : "forward", now, emit);
  return true;
}

}  // namespace corvanelle::window_present
