/*
 * Implements the platform functions against one process-wide Platform record instead of a real GUI
 * backend. Each window is a FakeWindow keyed by label, and most calls append a text line such as
 * "show main" to the calls log, so tests can check both the resulting state and the order of
 * operations. Tests call reset() between cases to start again from an empty record. Emitted events
 * go through the installed sink and land in the same log.
 */
#include "fw/fake_platform.hpp"

#include <stdexcept>

namespace corvanelle::fake {
// Function-local static, so the record is built on first use and is the same object for every
// caller in the process.
Platform& platform() {
  static Platform p;
  return p;
}
// Assigns a default-constructed record over the singleton, so references already taken from
// platform() stay valid.
void reset() { platform() = Platform{}; }
}  // namespace corvanelle::fake

namespace corvanelle::fw {
using fake::platform;

namespace {
fake::FakeWindow* find(std::string_view label) {
  auto it = platform().windows.find(label);
  return it == platform().windows.end() ? nullptr : &it->second;
}
// Logs the call even when the label is unknown, then reports whether the window exists.
bool op(std::string_view what, std::string_view label) {
  platform().calls.push_back(std::string(what) + " " + std::string(label));
  return find(label) != nullptr;
}
}  // namespace

namespace {
// The payload is written with dump(), so a null payload appears as "emit <event> null".
void record_emit(std::string_view event, const nlohmann::json& payload) {
  platform().calls.push_back("emit " + std::string(event) + " " + payload.dump());
}
// Events reach the recording platform through the sink, as they reach the windows in the real backend.
const bool sink_installed = (set_event_sink(&record_emit), true);
}  // namespace
bool window_exists(std::string_view label) { return find(label) != nullptr; }
bool window_show(std::string_view label) {
  if (auto* w = find(label)) w->visible = true;
  return op("show", label);
}
bool window_hide(std::string_view label) {
  if (auto* w = find(label)) w->visible = false;
  return op("hide", label);
}
bool window_focus(std::string_view label) { return op("focus", label); }
bool window_unminimize(std::string_view label) { return op("unminimize", label); }
std::optional<bool> window_is_visible(std::string_view label) {
  auto* w = find(label);
  return w ? std::optional<bool>(w->visible) : std::nullopt;
}
bool window_set_position(std::string_view label, double x, double y) {
  if (auto* w = find(label)) w->x = x, w->y = y;
  platform().calls.push_back("position " + std::string(label) + " " + std::to_string(x) + " " + std::to_string(y));
  return find(label) != nullptr;
}
bool window_set_size(std::string_view label, int, int) { return op("size", label); }
std::optional<double> window_scale_factor(std::string_view label) {
  auto* w = find(label);
  return w ? w->scale : std::nullopt;
}
std::expected<void, std::string> window_create(const WindowSettings& s) {
  // A new window starts at scale 1.0 and position 0,0; creating an existing label replaces its
  // record.
  platform().windows[s.label] = fake::FakeWindow{s.visible, 1.0};
  return {};
}
std::optional<PhysicalPoint> cursor_position() { return platform().cursor; }
std::vector<Monitor> monitors() { return platform().monitors; }
void app_activate() { platform().calls.push_back("activate"); }
void app_exit(int code) {
  platform().exit_code = code;
  throw std::runtime_error("exit");
}
void app_restart() { throw std::runtime_error("restart"); }
std::expected<void, std::string> tray_create(TraySettings) { return {}; }
void set_mouse_monitor(std::function<bool(const MouseButtonEvent&)>) {}
std::optional<std::filesystem::path> dialog_save(std::string_view) { return std::nullopt; }
std::expected<void, std::string> launch_uri(std::string_view uri) {
  platform().calls.push_back("launch " + std::string(uri));
  return {};
}
void notify(std::string_view, std::string_view) {}
}  // namespace corvanelle::fw
