// The framework's and plugins' own commands ("plugin:<area>|<name>"), GTK-free: what needs the GUI is
// reached through the host's functions.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fw/invocation.hpp"
#include "fw/store.hpp"

namespace corvanelle::fw {

struct FrameworkHost {
  std::string app_name = "Corvanelle";
  std::string version = "0.1.1";
  // Plugins added by start-up; the commands of a missing plugin are "not found".
  bool process = false, store = false, opener = false, notification = false, deep_link = false, dialog = false,
       updater = false;
  KvStore* kv = nullptr;
  std::atomic<long long> next_listener{1};

  // Window operations on the caller's window: "is_visible", "is_maximized", "is_focused", "inner_size",
  // "scale_factor", "internal_toggle_maximize", "close", "minimize", "start_dragging", "toggle_maximize".
  std::function<CommandResult(std::string_view op, std::string_view window)> window_op;
  std::function<void(std::string_view event, const nlohmann::json& payload)> emit;
  std::function<CommandResult(std::string_view op, const nlohmann::json& args)> dialog_op;  // save, open, message
  std::function<std::expected<void, std::string>(std::string_view url)> open_url;
  std::function<void(std::string_view title, std::string_view body)> notify;
  std::function<nlohmann::json()> deep_links;  // the links of this launch and later ones, or null
  std::function<CommandResult()> updater_check;
  std::function<void(int code)> exit;
  std::function<void()> restart;
};

// Runs one framework command for the window; none when the name is not a framework command (or its plugin
// is not added): the caller answers "Command {} not found". Commands that wait on the user (dialogs) block
// the calling thread, which is never the main thread.
std::optional<CommandResult> framework_command(std::string_view command, std::string_view window,
                                               const nlohmann::json& args, FrameworkHost& host);

}  // namespace corvanelle::fw
