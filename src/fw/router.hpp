// The one way a call of a page reaches a command: the permission check, then the framework's or plugins' own
// command or the application's, with the call's frame channels, and the answer. GTK-free: the WebKitGTK
// transport (src/fw/gtk) and the headless host both hand their checked calls to `route`, so a host differs
// only in how calls arrive and where answers, frames and events go.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/app_config.hpp"
#include "fw/host.hpp"
#include "fw/invocation.hpp"
#include "fw/ipc.hpp"
#include "fw/store.hpp"
#include "fw/workers.hpp"

namespace corvanelle::fw {

// The plugins whose "plugin:<name>|..." commands answer; the commands of a plugin not added are "not found".
struct Plugins {
  bool process = false, store = false, opener = false, notification = false, deep_link = false, dialog = false,
       updater = false;
};

struct RouterConfig {
  // The permission table: whether `window` ("main", "menubar") may call `command`.
  std::function<bool(std::string_view command, std::string_view window)> allowed;
  // Whether any window may call `command`. A name no window may call is no command at all ("Command {} not
  // found"); a known one the caller may not call is refused ("Command {} not allowed by ACL").
  std::function<bool(std::string_view command)> known;
  Plugins plugins;
  std::string app_name = "Corvanelle";
  std::string version = std::string(config::version);
  // Answers `plugin:updater|check` (off the GUI thread).
  std::function<CommandResult()> updater_check;
  // The application's commands: takes over the call and answers it, or false for a name it does not have
  // (then the call is answered "Command {} not found").
  std::function<bool(Invocation&&)> application;
};

// Opens the frame channel that a call's argument names; none when the value is not a channel.
using ChannelOpener = std::function<std::optional<Channel>(const nlohmann::json& value)>;

struct Router {
  Router(RouterConfig config, Host host);
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  RouterConfig config;
  Host host;
  KvStore kv;                   // the store plugin's file, "store.json" in the data folder
  std::string kv_unavailable;   // why there is no store file (no data folder), or empty
  std::atomic<long long> next_listener{1};
  Workers workers{8};           // last member: its threads stop before the rest goes
};

// Answers a call the caller may not make, at once; hands any other to a worker thread, where the framework
// or the application answers it. Every call is answered exactly once through `resolver`.
void route(Router& router, IpcCall call, std::shared_ptr<Resolver> resolver, ChannelOpener open_channel);

// Runs one framework or plugin command for the caller's window; none when the name is not one (or its plugin
// is not added). Commands that wait on the user (dialogs) block the calling thread, never the GUI thread.
std::optional<CommandResult> framework_command(Router& router, std::string_view command, std::string_view window,
                                               const nlohmann::json& args);

// "the command failed unexpectedly: {}", the answer of a command that threw.
std::string unexpected_failure(std::string_view what);

}  // namespace corvanelle::fw
