// Which window may call which command. Every call of a page passes this check before it reaches the
// dispatcher or a plugin; the table is fixed when the executable is built. The application's commands bring
// their own grants (one row each in app/command_table.hpp), the framework's and plugins' commands theirs (one
// row each in fw/commands.hpp), and the application joins both into the one table it checks.
#pragma once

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

// "Command <command> not allowed by ACL", the text a refused call is rejected with.
std::string acl_error(std::string_view command);

// "allow-<command>" / "deny-<command>" with "_" written as "-" (application commands).
std::string allow_permission(std::string_view command);
std::string deny_permission(std::string_view command);

// URLs the opener plugin may open: "mailto:*", "tel:*", "http://*", "https://*".
bool opener_url_allowed(std::string_view url);

}  // namespace corvanelle::config
