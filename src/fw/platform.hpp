// What the framework offers the application once it runs: windows by label, app events, the tray, dialogs,
// the system launcher and notifications. Every function is thread-safe: GTK work is carried to the main
// thread. Functions that answer something wait for the main thread when called from another thread; none
// of them may be called while the main thread waits for the caller. Implemented by the GTK backend.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvanelle::fw {

// Sends an application event to every window, in order with the calls' frames. Callable from any thread
// and without a GUI: the event goes to the sink the host installed (the GTK backend, or the headless host).
void emit(std::string_view event, const nlohmann::json& payload);
using EventSink = void (*)(std::string_view event, const nlohmann::json& payload);
void set_event_sink(EventSink sink);

// Window handles by label ("main", "menubar"). Operations on a missing window answer false / none.
bool window_exists(std::string_view label);
bool window_show(std::string_view label);
bool window_hide(std::string_view label);
bool window_focus(std::string_view label);
bool window_unminimize(std::string_view label);
std::optional<bool> window_is_visible(std::string_view label);
// Logical pixels.
bool window_set_position(std::string_view label, double x, double y);
bool window_set_size(std::string_view label, int width, int height);
std::optional<double> window_scale_factor(std::string_view label);

struct WindowSettings {
  std::string label;
  std::string url;  // a path of the app origin, e.g. "/?window=menubar"
  std::string title;
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;
  bool resizable = true;
  bool visible = true;
  bool transparent = false;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
};
std::expected<void, std::string> window_create(const WindowSettings& settings);

struct PhysicalPoint {
  double x = 0, y = 0;
};
struct Monitor {
  double x = 0, y = 0, width = 0, height = 0;  // physical pixels
  double scale = 1.0;
};
std::optional<PhysicalPoint> cursor_position();
std::vector<Monitor> monitors();

// Brings the application in front of other applications (the main window's toplevel is presented).
void app_activate();
// Ends the event loop and the process with the code.
[[noreturn]] void app_exit(int code);
// Starts the executable again with the same arguments, then ends this process.
[[noreturn]] void app_restart();

// The tray icon. A left click reaches `on_click` (on release), the right button opens the menu.
struct TrayItem {
  std::string id;
  std::string text;
};
struct TraySettings {
  std::vector<TrayItem> items;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
  int width = 0, height = 0;
  std::function<void(std::string_view id)> on_menu;
  std::function<void()> on_click_released;
};
std::expected<void, std::string> tray_create(TraySettings settings);

// Mouse buttons pressed or released over any window of the application, before the page sees them.
// The monitor answers true to swallow the event. Buttons use X11 numbers: 8 back, 9 forward.
struct MouseButtonEvent {
  bool pressed = true;
  unsigned button = 0;
};
void set_mouse_monitor(std::function<bool(const MouseButtonEvent&)> monitor);

// The save panel (overwrite confirmation on), modal to the main window. Waits for the user's answer: call it
// off the main thread. None when the user cancels.
std::optional<std::filesystem::path> dialog_save(std::string_view suggested_name);

// Opens the URI with the system's default handler (GIO). The text is handed over exactly as given.
std::expected<void, std::string> launch_uri(std::string_view uri);

// A desktop notification through the session's notification service.
void notify(std::string_view title, std::string_view body);

// ${XDG_DATA_HOME:-~/.local/share}/ai.corvanelle.desktop, unless replaced by set_data_dir.
std::filesystem::path data_dir();
// Replaces the data directory for the rest of the process (the headless test host's --data-dir).
void set_data_dir(std::filesystem::path dir);

}  // namespace corvanelle::fw
