/*
 * Configures the tray's small window and menu and drives showing and hiding it. A tray click
 * toggles the window at a position derived from the pointer. Losing the focus, or an explicit
 * hide, records the time of the hide in the shared MenubarState, under its mutex. The next toggle
 * reads that time, so a click that itself took the focus away does not reopen the window at once.
 */
#include "menubar_window/menubar_window.hpp"

#include "window_present/window_present.hpp"

namespace corvanelle::menubar_window {

fw::WindowSettings menubar_window_settings() {
  fw::WindowSettings s;
  s.label = std::string(label);
  s.url = "/?window=menubar";
  s.title = "Corvanelle";
  s.width = 360;
  s.height = 500;
  s.resizable = false;
  s.visible = false;
  s.transparent = true;
  s.decorations = false;
  s.always_on_top = true;
  s.skip_taskbar = true;
  return s;
}

std::vector<fw::TrayItem> tray_items() {
  return {{"open", "Open Corvanelle"}, {"update", "Check for Updates"}, {"quit", "Quit"}};
}

bool click_too_soon(MenubarState& state, Clock::time_point now) {
  std::lock_guard lock(state.mutex);
  // With no hide recorded yet, every click is allowed. The elapsed time is truncated to whole
  // milliseconds, so a gap of 149.9 ms counts as 149 and is too soon.
  if (!state.last_hidden) return false;
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - *state.last_hidden).count();
  return elapsed < 150;
}

void record_hidden(MenubarState& state, Clock::time_point now) {
  std::lock_guard lock(state.mutex);
  state.last_hidden = now;
}

LogicalPoint menubar_position(fw::PhysicalPoint pointer, const std::vector<fw::Monitor>& monitors,
                              std::optional<double> window_scale) {
  double scale = window_scale.value_or(1.0);
  for (const auto& m : monitors) {
    if (pointer.x >= m.x && pointer.x <= m.x + m.width && pointer.y >= m.y && pointer.y <= m.y + m.height) {
      scale = m.scale;
      break;
    }
  }
  // The 180 is half the 360-point width set above. Example: pointer (1000, 20) on a monitor of
  // scale 2 gives (500 - 180, 10 + 16) = (320, 26).
  return {pointer.x / scale - 180.0, pointer.y / scale + 16.0};
}

void toggle_menubar_window(const fw::Host& host, MenubarState& state, Clock::time_point now) {
  if (!host.window_exists(label)) return;
  // A visibility the host cannot report counts as hidden. Hiding here does not record the time;
  // only focus loss and hide_menubar_window do.
  if (host.window_is_visible(label).value_or(false)) {
    host.window_action(label, fw::WindowAction::hide);
    return;
  }
  if (click_too_soon(state, now)) return;
  auto pointer = host.cursor_position();
  if (!pointer) return;
  auto pos = menubar_position(*pointer, host.monitors(), host.window_scale_factor(label));
  host.window_set_position(label, pos.x, pos.y);
  host.window_action(label, fw::WindowAction::show);
  host.window_set_position(label, pos.x, pos.y);
  host.window_action(label, fw::WindowAction::focus);
}

void on_menubar_window_event(const fw::Host& host, MenubarState& state, const fw::WindowEvent& event,
                             Clock::time_point now) {
  // Recording before hiding is what lets click_too_soon drop the tray click that caused this
  // unfocus.
  if (event.label != label || event.kind != fw::WindowEventKind::unfocused) return;
  record_hidden(state, now);
  host.window_action(label, fw::WindowAction::hide);
}

void hide_menubar_window(const fw::Host& host, MenubarState& state, Clock::time_point now) {
  record_hidden(state, now);
  host.window_action(label, fw::WindowAction::hide);
}

void on_tray_menu_event(const fw::Host& host, std::string_view id) {
  if (id == "open") {
    window_present::bring_main_window_forward(host);
  } else if (id == "update") {
    // The update signal is emitted only when the main window exists, but the main window is
    // brought forward either way.
    if (host.window_exists(window_present::main_label)) fw::emit(host, "tray:check-updates", nullptr);
    window_present::bring_main_window_forward(host);
  } else if (id == "quit") {
    host.exit(0);
  }
}

}  // namespace corvanelle::menubar_window
