// Which window may call which command. Every call of a page passes this check before it reaches the
// dispatcher or a plugin; the table is fixed when the executable is built. The application's commands bring
// their own grants (one row each in app/command_table.hpp); the framework's and plugins' commands have theirs
// here, and the application joins both into the one table it checks.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace corvanelle::config {

inline constexpr std::string_view main_window_label = "main";
inline constexpr std::string_view menubar_window_label = "menubar";

enum class CommandKind { application, framework };

struct CommandPermission {
  std::string_view command;
  CommandKind kind;
  bool menubar;  // the main window may call every command of the table; the menu-bar window these
};

namespace detail {
inline constexpr CommandKind fw = CommandKind::framework;
inline constexpr bool both = true;
inline constexpr bool main_only = false;
}  // namespace detail

// The framework's and plugins' commands that a window may call, sorted by name.
inline constexpr std::array<CommandPermission, 32> framework_permissions{{
    {"plugin:app|name", detail::fw, detail::both},
    {"plugin:app|version", detail::fw, detail::both},
    {"plugin:deep-link|get_current", detail::fw, detail::main_only},
    {"plugin:dialog|message", detail::fw, detail::main_only},
    {"plugin:dialog|open", detail::fw, detail::main_only},
    {"plugin:dialog|save", detail::fw, detail::main_only},
    {"plugin:event|emit", detail::fw, detail::both},
    {"plugin:event|listen", detail::fw, detail::both},
    {"plugin:event|unlisten", detail::fw, detail::both},
    {"plugin:log|log", detail::fw, detail::both},
    {"plugin:notification|is_permission_granted", detail::fw, detail::both},
    {"plugin:notification|notify", detail::fw, detail::both},
    {"plugin:notification|request_permission", detail::fw, detail::both},
    {"plugin:opener|open_url", detail::fw, detail::main_only},
    {"plugin:process|exit", detail::fw, detail::main_only},
    {"plugin:process|restart", detail::fw, detail::main_only},
    {"plugin:store|delete", detail::fw, detail::both},
    {"plugin:store|get", detail::fw, detail::both},
    {"plugin:store|keys", detail::fw, detail::both},
    {"plugin:store|save", detail::fw, detail::both},
    {"plugin:store|set", detail::fw, detail::both},
    {"plugin:updater|check", detail::fw, detail::main_only},
    {"plugin:window|close", detail::fw, detail::main_only},
    {"plugin:window|inner_size", detail::fw, detail::both},
    {"plugin:window|internal_toggle_maximize", detail::fw, detail::both},
    {"plugin:window|is_focused", detail::fw, detail::both},
    {"plugin:window|is_maximized", detail::fw, detail::both},
    {"plugin:window|is_visible", detail::fw, detail::both},
    {"plugin:window|minimize", detail::fw, detail::main_only},
    {"plugin:window|scale_factor", detail::fw, detail::both},
    {"plugin:window|start_dragging", detail::fw, detail::main_only},
    {"plugin:window|toggle_maximize", detail::fw, detail::main_only},
}};

// "Command <command> not allowed by ACL", the text a refused call is rejected with.
std::string acl_error(std::string_view command);

// "allow-<command>" / "deny-<command>" with "_" written as "-" (application commands).
std::string allow_permission(std::string_view command);
std::string deny_permission(std::string_view command);

// URLs the opener plugin may open: "mailto:*", "tel:*", "http://*", "https://*".
bool opener_url_allowed(std::string_view url);

}  // namespace corvanelle::config
