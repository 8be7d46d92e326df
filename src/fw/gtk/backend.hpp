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
#include "fw/commands.hpp"
#include "fw/ipc.hpp"
#include "fw/store.hpp"
#include "fw/workers.hpp"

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
  std::function<bool(Invocation&&)> invoke_handler;
  std::function<std::expected<void, std::string>()> setup;
  std::function<void(std::vector<std::string>, std::string)> single_instance;
  std::function<void(RunEventKind)> on_run_event;
  bool single_instance_enabled = false;
  std::string deep_link_scheme;
  std::optional<UpdaterSettings> updater;

  // Main-thread only.
  std::map<std::string, WindowRec, std::less<>> windows;
  std::function<bool(const MouseButtonEvent&)> mouse_monitor;

  std::mutex deep_link_mutex;
  std::vector<std::string> deep_links;

  KvStore kv;
  FrameworkHost host;
  std::unique_ptr<Workers> workers;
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
// Runs the page's call of a framework command on a worker.
CommandResult window_command(std::string_view op, std::string_view label);
CommandResult dialog_command(std::string_view op, const nlohmann::json& args);
CommandResult updater_check(const UpdaterSettings& settings);

}  // namespace corvanelle::fw::gtk
