// Shared state of the GTK backend (one per process). Only files in src/fw/gtk include this.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "fw/app.hpp"
#include "fw/channels.hpp"
#include "fw/ipc.hpp"
#include "fw/router.hpp"

namespace corvanelle::fw::gtk {

struct WindowRec {
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
};

struct Backend {
  std::thread::id main_thread;
  GtkApplication* app = nullptr;
  int argc = 0;
  char** argv = nullptr;

  FrameworkTables tables;
  std::string key;
  std::vector<std::pair<std::string, SchemeHandler>> schemes;
  std::vector<UserScript> user_scripts;
  std::vector<std::function<void(WindowEvent&)>> window_hooks;
  std::function<std::expected<void, std::string>()> setup;
  std::function<void(std::vector<std::string>, std::string)> single_instance;
  std::function<void(RunEventKind)> on_run_event;
  bool single_instance_enabled = false;
  std::string deep_link_scheme;

  Host host;
  RouterConfig router_config;
  std::unique_ptr<Router> router;  // made by build()
  PageChannels channels;

  // Main-thread only.
  std::map<std::string, WindowRec, std::less<>> windows;
  std::function<bool(const MouseButtonEvent&)> mouse_monitor;

  std::mutex deep_link_mutex;
  std::vector<std::string> deep_links;
};

Backend& backend();
bool on_main_thread();

// Runs fn on the main thread after every job posted before it (FIFO across threads).
void post_to_main(std::function<void()> fn);

// Runs fn on the main thread and waits for its result (directly when already there).
template <class F>
auto run_on_main(F fn) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  if (on_main_thread()) return fn();
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  post_to_main([promise, fn = std::move(fn)]() mutable {
    if constexpr (std::is_void_v<R>) {
      fn();
      promise->set_value();
    } else {
      promise->set_value(fn());
    }
  });
  return future.get();
}

// The label of a web view of ours, or empty.
std::string label_of(WebKitWebView* view);
WindowRec* find_window(std::string_view label);

// Registers the framework's URI schemes on the web context (once).
void register_schemes(WebKitWebContext* context);
// A window with its web view, from the settings; on the main thread.
std::expected<void, std::string> create_window(const WindowSettings& settings);

// The platform functions, for the Host record.
std::expected<nlohmann::json, std::string> window_command(WindowOp op, std::string_view label);
nlohmann::json dialog_command(DialogOp op, const nlohmann::json& args);
std::optional<std::filesystem::path> dialog_save(std::string_view suggested_name);
std::expected<void, std::string> tray_create(TraySettings settings);
std::expected<void, std::string> launch_uri(std::string_view uri);
void notify(std::string_view title, std::string_view body);
void emit_to_windows(std::string_view event, std::string payload_json);
bool window_exists(std::string_view label);
bool window_action(std::string_view label, WindowAction action);
std::optional<bool> window_is_visible(std::string_view label);
bool window_set_position(std::string_view label, double x, double y);
std::optional<double> window_scale_factor(std::string_view label);
std::optional<PhysicalPoint> cursor_position();
std::vector<Monitor> monitors();
void app_activate();
[[noreturn]] void app_exit(int code);
[[noreturn]] void app_restart();

}  // namespace corvanelle::fw::gtk
