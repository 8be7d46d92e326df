// What the platform offers the application: one record of functions that the GTK backend, the headless host
// and each test build and hand to the application state when they create it. Nothing here is process-wide.
//
// Every function is thread-safe: the GTK backend carries GTK work to the main thread, and the functions that
// answer something wait for it when called from another thread (none of them may be called while the main
// thread waits for the caller). A member left at its default does nothing and answers "no window", so a host
// without windows sets only what it has.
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

enum class WindowAction { show, hide, focus, unminimize };

// The window operations and dialogs a page asks for through the framework's commands (fw/commands.hpp names
// them for the page).
enum class WindowOp {
  is_visible,
  is_maximized,
  is_focused,
  inner_size,
  scale_factor,
  internal_toggle_maximize,
  close,
  minimize,
  start_dragging,
  toggle_maximize,
};
enum class DialogOp { save, open, message };

struct PhysicalPoint {
  double x = 0, y = 0;
};
struct Monitor {
  double x = 0, y = 0, width = 0, height = 0;  // physical pixels
  double scale = 1.0;
};

// The tray icon. A left click reaches `on_click_released` (on release), the right button opens the menu.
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

// Mouse buttons pressed or released over any window of the application, before the page sees them.
// Buttons use X11 numbers: 8 back, 9 forward.
struct MouseButtonEvent {
  bool pressed = true;
  unsigned button = 0;
};

using Launch = std::function<std::expected<void, std::string>(std::string_view uri)>;

struct Host {
  // An application event to every window, its payload written as compact JSON text (kept as written, so
  // records keep their member order), in order with the calls' frames.
  std::function<void(std::string_view event, std::string payload_json)> emit = [](std::string_view, std::string) {};

  // Windows by label ("main", "menubar"). Operations on a missing window answer false / none.
  std::function<bool(std::string_view label)> window_exists = [](std::string_view) { return false; };
  std::function<bool(std::string_view label, WindowAction action)> window_action = [](std::string_view, WindowAction) {
    return false;
  };
  std::function<std::optional<bool>(std::string_view label)> window_is_visible =
      [](std::string_view) -> std::optional<bool> { return std::nullopt; };
  // Logical pixels.
  std::function<bool(std::string_view label, double x, double y)> window_set_position =
      [](std::string_view, double, double) { return false; };
  std::function<std::optional<double>(std::string_view label)> window_scale_factor =
      [](std::string_view) -> std::optional<double> { return std::nullopt; };
  std::function<std::expected<void, std::string>(const WindowSettings& settings)> window_create =
      [](const WindowSettings&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("there are no windows in this host"));
  };
  std::function<std::optional<PhysicalPoint>()> cursor_position = []() -> std::optional<PhysicalPoint> {
    return std::nullopt;
  };
  std::function<std::vector<Monitor>()> monitors = [] { return std::vector<Monitor>{}; };
  std::function<std::expected<void, std::string>(TraySettings settings)> tray_create =
      [](TraySettings) -> std::expected<void, std::string> {
    return std::unexpected(std::string("there is no tray in this host"));
  };

  // Brings the application in front of other applications.
  std::function<void()> activate = [] {};
  // Ends the process with the code (the event loop's exit request where there is one).
  std::function<void(int code)> exit = [](int) {};
  // Starts the executable again with the same arguments, then ends this process.
  std::function<void()> restart = [] {};

  // The opener: hands the URI, exactly as given, to the system's default handler. Blocks while the system
  // starts it: call it off the GUI thread.
  Launch open_uri = [](std::string_view) -> std::expected<void, std::string> {
    return std::unexpected(std::string("opening links is not available without a window"));
  };
  // The save panel (overwrite confirmation on), modal to the main window. Blocks until the user answers:
  // call it off the GUI thread. None when the user cancels.
  std::function<std::optional<std::filesystem::path>(std::string_view suggested_name)> save_dialog =
      [](std::string_view) -> std::optional<std::filesystem::path> { return std::nullopt; };
  // A desktop notification.
  std::function<void(std::string_view title, std::string_view body)> notify = [](std::string_view, std::string_view) {};

  // The application's data folder, or why there is none ("unknown path", or a folder that is not private).
  std::function<std::expected<std::filesystem::path, std::string>()> data_dir =
      []() -> std::expected<std::filesystem::path, std::string> { return std::unexpected(std::string("unknown path")); };

  // The framework's own page commands. A window operation on the calling window: its JSON answer, or an
  // error text.
  std::function<std::expected<nlohmann::json, std::string>(WindowOp op, std::string_view window)> window_command =
      [](WindowOp, std::string_view) -> std::expected<nlohmann::json, std::string> {
    return std::unexpected(std::string("window not found"));
  };
  // A dialog; it blocks until the user answers.
  std::function<nlohmann::json(DialogOp op, const nlohmann::json& args)> dialog = [](DialogOp, const nlohmann::json&) {
    return nlohmann::json();
  };
  // The deep links of this launch and later ones (an array), or null.
  std::function<nlohmann::json()> deep_links = [] { return nlohmann::json(); };
};

// Sends an application event with the payload written compactly.
void emit(const Host& host, std::string_view event, const nlohmann::json& payload);

// ${XDG_DATA_HOME:-~/.local/share}/ai.corvanelle.desktop (XDG_DATA_HOME only when absolute), checked by
// `checked_data_dir`; "unknown path" when neither variable gives a base.
[[nodiscard]] std::expected<std::filesystem::path, std::string> default_data_dir();
// The folder as it stands: a missing one is fine (it is created private when first needed); an existing one
// must be a directory owned by this user and not writable by group or others.
[[nodiscard]] std::expected<std::filesystem::path, std::string> checked_data_dir(std::filesystem::path dir);

}  // namespace corvanelle::fw
