// A host for tests: windows are records, and every window operation, event, activation, launch and exit is
// logged in order ("show main", "emit corvanelle://window-shown null", "activate", ...). The returned Host
// refers to the recorder, which must outlive it.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fw/host.hpp"

namespace corvanelle::test {

// scale starts at 1.0; a test may set it to nullopt so window_scale_factor answers none for an
// existing window.
struct RecordedWindow {
  bool visible = false;
  std::optional<double> scale = 1.0;
  double x = 0, y = 0;
};

class RecordingHost {
 public:
  // std::less<> lets find() look labels up by string_view without building a string; tests fill
  // this before or between calls.
  std::map<std::string, RecordedWindow, std::less<>> windows;
  std::optional<fw::PhysicalPoint> cursor;
  std::vector<fw::Monitor> monitors;
  std::optional<int> exit_code;
  // The data_dir callback turns none into the error text "unknown path".
  std::optional<std::filesystem::path> data_dir;  // none: "unknown path"
  // What the save panel answers; none: the user cancels.
  std::optional<std::filesystem::path> save_to;
  // What the opener answers.
  std::expected<void, std::string> launch_result;

  // Returns a copy taken under the mutex, so a test can read while callbacks on other threads keep
  // logging.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

  // Each callback captures this and reads the public fields when it runs, not when host() is
  // called, so tests can change answers after building the Host.
  fw::Host host() {
    fw::Host h;
    h.emit = [this](std::string_view event, std::string payload) {
      log("emit " + std::string(event) + " " + payload);
    };
    h.window_exists = [this](std::string_view label) { return find(label) != nullptr; };
    h.window_action = [this](std::string_view label, fw::WindowAction action) {
      // Indexed by the action's integer value, so this order has to follow the enumerators of
      // fw::WindowAction.
      static constexpr const char* names[] = {"show", "hide", "focus", "unminimize"};
      auto* w = find(label);
      // Only show and hide change visibility; every action is logged even for an unknown label,
      // and the return says whether the window existed.
      if (w && action == fw::WindowAction::show) w->visible = true;
      if (w && action == fw::WindowAction::hide) w->visible = false;
      log(std::string(names[static_cast<int>(action)]) + " " + std::string(label));
      return w != nullptr;
    };
    h.window_is_visible = [this](std::string_view label) -> std::optional<bool> {
      auto* w = find(label);
      return w ? std::optional<bool>(w->visible) : std::nullopt;
    };
    h.window_set_position = [this](std::string_view label, double x, double y) {
      auto* w = find(label);
      if (w) w->x = x, w->y = y;
      // std::to_string prints six decimals, so x 10.5 and y 0 log as "position main 10.500000
      // 0.000000".
      log("position " + std::string(label) + " " + std::to_string(x) + " " + std::to_string(y));
      return w != nullptr;
    };
    h.window_scale_factor = [this](std::string_view label) -> std::optional<double> {
      auto* w = find(label);
      // An unknown label and a known window whose scale is nullopt both answer nullopt.
      return w ? w->scale : std::nullopt;
    };
    h.window_create = [this](const fw::WindowSettings& s) -> std::expected<void, std::string> {
      // Creating an existing label replaces its record, resetting scale to 1.0 and position to
      // 0,0; visibility comes from the settings.
      windows[s.label] = RecordedWindow{s.visible, 1.0};
      log("create " + s.label);
      return {};
    };
    h.cursor_position = [this] { return cursor; };
    h.monitors = [this] { return monitors; };
    h.tray_create = [this](fw::TraySettings) -> std::expected<void, std::string> {
      log("tray");
      return {};
    };
    h.activate = [this] { log("activate"); };
    // Records the code and logs it; the process keeps running.
    h.exit = [this](int code) {
      exit_code = code;
      log("exit " + std::to_string(code));
    };
    h.open_uri = [this](std::string_view uri) {
      log("launch " + std::string(uri));
      // A default-constructed launch_result is success, so the opener succeeds unless a test sets
      // an error.
      return launch_result;
    };
    h.save_dialog = [this](std::string_view name) {
      log("save " + std::string(name));
      return save_to;
    };
    h.notify = [this](std::string_view title, std::string_view body) {
      log("notify " + std::string(title) + " " + std::string(body));
    };
    h.data_dir = [this]() -> std::expected<std::filesystem::path, std::string> {
      if (!data_dir) return std::unexpected(std::string("unknown path"));
      return *data_dir;
    };
    return h;
  }

 private:
  // Pointers into a std::map stay valid while other labels are added, as window_create does.
  RecordedWindow* find(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : &it->second;
  }
  void log(std::string line) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(line));
  }

  // Guards calls_ only; windows and the answer fields are read and written without it.
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace corvanelle::test
