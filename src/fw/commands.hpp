// The framework's and plugins' own commands: one row each with the name a page calls it by
// ("plugin:<plugin>|<operation>"), the plugin it belongs to, what it does and whether the menu-bar window may
// call it (the main window may call every one). The router answers from these rows, and the application joins
// their grants with its own commands' into the permission table it checks; no other place writes these names.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

#include "fw/host.hpp"

namespace corvanelle::fw {

// Every framework command's name starts with this; a call without it is the application's.
inline constexpr std::string_view framework_prefix = "plugin:";

// Whose command it is. The commands of `event`, `app`, `window` and `log` always answer; the others only when
// their plugin is added (`Plugins` in fw/router.hpp), and are "not found" otherwise.
enum class Plugin { event, app, window, log, store, notification, opener, dialog, deep_link, updater, process };

// What a command does. `window` and `dialog` hand the row's operation to the host.
enum class FrameworkOp {
  event_listen,
  event_unlisten,
  event_emit,
  app_version,
  app_name,
  window,
  log,
  store_keys,
  store_save,
  store_get,
  store_set,
  store_delete,
  notification_is_permission_granted,
  notification_request_permission,
  notification_notify,
  open_url,
  dialog,
  deep_link_get_current,
  updater_check,
  process_exit,
  process_restart,
};

struct FrameworkCommand {
  std::string_view name;
  Plugin plugin;
  FrameworkOp op;
  bool menubar;
  WindowOp window_op{};  // when `op` is `window`
  DialogOp dialog_op{};  // when `op` is `dialog`
};

namespace detail {
inline constexpr bool both = true;
inline constexpr bool main_only = false;

constexpr FrameworkCommand command(std::string_view name, Plugin plugin, FrameworkOp op, bool menubar) {
  return {name, plugin, op, menubar};
}
constexpr FrameworkCommand window(std::string_view name, WindowOp op, bool menubar) {
  return {name, Plugin::window, FrameworkOp::window, menubar, op, {}};
}
constexpr FrameworkCommand dialog(std::string_view name, DialogOp op) {
  return {name, Plugin::dialog, FrameworkOp::dialog, main_only, {}, op};
}
}  // namespace detail

// Every framework command, sorted by name.
inline constexpr auto framework_commands = [] {
  using P = Plugin;
  using Op = FrameworkOp;
  using detail::both, detail::main_only, detail::command, detail::window, detail::dialog;
  return std::to_array<FrameworkCommand>({
      command("plugin:app|name", P::app, Op::app_name, both),
      command("plugin:app|version", P::app, Op::app_version, both),
      command("plugin:deep-link|get_current", P::deep_link, Op::deep_link_get_current, main_only),
      dialog("plugin:dialog|message", DialogOp::message),
      dialog("plugin:dialog|open", DialogOp::open),
      dialog("plugin:dialog|save", DialogOp::save),
      command("plugin:event|emit", P::event, Op::event_emit, both),
      command("plugin:event|listen", P::event, Op::event_listen, both),
      command("plugin:event|unlisten", P::event, Op::event_unlisten, both),
      command("plugin:log|log", P::log, Op::log, both),
      command("plugin:notification|is_permission_granted", P::notification, Op::notification_is_permission_granted,
              both),
      command("plugin:notification|notify", P::notification, Op::notification_notify, both),
      command("plugin:notification|request_permission", P::notification, Op::notification_request_permission, both),
      command("plugin:opener|open_url", P::opener, Op::open_url, main_only),
      command("plugin:process|exit", P::process, Op::process_exit, main_only),
      command("plugin:process|restart", P::process, Op::process_restart, main_only),
      command("plugin:store|delete", P::store, Op::store_delete, both),
      command("plugin:store|get", P::store, Op::store_get, both),
      command("plugin:store|keys", P::store, Op::store_keys, both),
      command("plugin:store|save", P::store, Op::store_save, both),
      command("plugin:store|set", P::store, Op::store_set, both),
      command("plugin:updater|check", P::updater, Op::updater_check, main_only),
      window("plugin:window|close", WindowOp::close, main_only),
      window("plugin:window|inner_size", WindowOp::inner_size, both),
      window("plugin:window|internal_toggle_maximize", WindowOp::internal_toggle_maximize, both),
      window("plugin:window|is_focused", WindowOp::is_focused, both),
      window("plugin:window|is_maximized", WindowOp::is_maximized, both),
      window("plugin:window|is_visible", WindowOp::is_visible, both),
      window("plugin:window|minimize", WindowOp::minimize, main_only),
      window("plugin:window|scale_factor", WindowOp::scale_factor, both),
      window("plugin:window|start_dragging", WindowOp::start_dragging, main_only),
      window("plugin:window|toggle_maximize", WindowOp::toggle_maximize, main_only),
  });
}();

// The row named exactly `name`, or null.
constexpr const FrameworkCommand* find_framework_command(std::string_view name) {
  auto it = std::ranges::lower_bound(framework_commands, name, {}, &FrameworkCommand::name);
  return it == framework_commands.end() || it->name != name ? nullptr : &*it;
}

namespace detail {
// The plugin as its commands name it.
constexpr std::string_view plugin_name(Plugin plugin) {
  switch (plugin) {
    case Plugin::event: return "event";
    case Plugin::app: return "app";
    case Plugin::window: return "window";
    case Plugin::log: return "log";
    case Plugin::store: return "store";
    case Plugin::notification: return "notification";
    case Plugin::opener: return "opener";
    case Plugin::dialog: return "dialog";
    case Plugin::deep_link: return "deep-link";
    case Plugin::updater: return "updater";
    case Plugin::process: return "process";
  }
  return {};
}

constexpr bool well_formed() {
  for (std::size_t i = 0; i < framework_commands.size(); ++i) {
    auto name = framework_commands[i].name;
    if (i > 0 && !(framework_commands[i - 1].name < name)) return false;
    if (!name.starts_with(framework_prefix)) return false;
    name.remove_prefix(framework_prefix.size());
    auto plugin = plugin_name(framework_commands[i].plugin);
    if (!name.starts_with(plugin) || name.substr(plugin.size(), 1) != "|") return false;
  }
  return true;
}
static_assert(well_formed(), "framework commands are sorted by name, without duplicates, each named after its plugin");
}  // namespace detail

}  // namespace corvanelle::fw
