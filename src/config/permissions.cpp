#include "config/permissions.hpp"

#include <algorithm>
#include <array>

#include <fmt/core.h>

namespace corvanelle::config {
namespace {

constexpr CommandKind app = CommandKind::application;
constexpr CommandKind fw = CommandKind::framework;
constexpr bool both = true;
constexpr bool main_only = false;

// Sorted by name (bytewise); checked below.
constexpr std::array<CommandPermission, 89> table{{
    {"agent_upload_avatar", app, main_only},
    {"auth_refresh_token_get", app, both},
    {"auth_status", app, both},
    {"auth_token_clear", app, both},
    {"auth_token_persist", app, both},
    {"auth_token_restore", app, both},
    {"chat_download_artifact", app, main_only},
    {"chat_download_attachment", app, main_only},
    {"chat_download_file", app, main_only},
    {"chat_run_replay", app, main_only},
    {"chat_save_artifact", app, main_only},
    {"chat_save_attachment", app, main_only},
    {"chat_save_file", app, main_only},
    {"chat_stream", app, main_only},
    {"chat_stream_unsubscribe", app, main_only},
    {"chat_thread_subscribe", app, main_only},
    {"chat_upload_attachment", app, main_only},
    {"claude_auth_begin", app, main_only},
    {"claude_auth_complete", app, main_only},
    {"deep_link_scheme", app, main_only},
    {"device_id_elect", app, both},
    {"fetch_image", app, main_only},
    {"gate_decision", app, main_only},
    {"gateway_get_base_urls", app, main_only},
    {"gateway_init", app, both},
    {"gateway_request", app, both},
    {"gateway_set_auth", app, both},
    {"hide_menubar_window", app, both},
    {"host_os", app, main_only},
    {"inbox_subscribe", app, both},
    {"inbox_unsubscribe", app, both},
    {"local_mcp_add", app, main_only},
    {"local_mcp_authorize", app, main_only},
    {"local_mcp_connect", app, main_only},
    {"local_mcp_list", app, main_only},
    {"local_mcp_relay_status", app, main_only},
    {"local_mcp_remove", app, main_only},
    {"mask_document", app, main_only},
    {"mask_lease_release", app, main_only},
    {"mask_text", app, main_only},
    {"mask_vault_close", app, main_only},
    {"mask_vault_status", app, main_only},
    {"mcp_app_register", app, main_only},
    {"mcp_app_release", app, main_only},
    {"members_upload_avatar", app, main_only},
    {"open_external", app, main_only},
    {"org_upload_logo", app, main_only},
    {"plugin:app|name", fw, both},
    {"plugin:app|version", fw, both},
    {"plugin:deep-link|get_current", fw, main_only},
    {"plugin:dialog|message", fw, main_only},
    {"plugin:dialog|open", fw, main_only},
    {"plugin:dialog|save", fw, main_only},
    {"plugin:event|emit", fw, both},
    {"plugin:event|listen", fw, both},
    {"plugin:event|unlisten", fw, both},
    {"plugin:log|log", fw, both},
    {"plugin:notification|is_permission_granted", fw, both},
    {"plugin:notification|notify", fw, both},
    {"plugin:notification|request_permission", fw, both},
    {"plugin:opener|open_url", fw, main_only},
    {"plugin:process|exit", fw, main_only},
    {"plugin:process|restart", fw, main_only},
    {"plugin:store|delete", fw, both},
    {"plugin:store|get", fw, both},
    {"plugin:store|keys", fw, both},
    {"plugin:store|save", fw, both},
    {"plugin:store|set", fw, both},
    {"plugin:updater|check", fw, main_only},
    {"plugin:window|close", fw, main_only},
    {"plugin:window|inner_size", fw, both},
    {"plugin:window|internal_toggle_maximize", fw, both},
    {"plugin:window|is_focused", fw, both},
    {"plugin:window|is_maximized", fw, both},
    {"plugin:window|is_visible", fw, both},
    {"plugin:window|minimize", fw, main_only},
    {"plugin:window|scale_factor", fw, both},
    {"plugin:window|start_dragging", fw, main_only},
    {"plugin:window|toggle_maximize", fw, main_only},
    {"present_main_window", app, both},
    {"save_bytes_file", app, main_only},
    {"save_text_file", app, main_only},
    {"space_stream_subscribe", app, main_only},
    {"space_stream_unsubscribe", app, main_only},
    {"thread_stream_subscribe", app, main_only},
    {"thread_stream_unsubscribe", app, main_only},
    {"unmask_text", app, main_only},
    {"updater_is_enabled", app, main_only},
    {"window_maximize_button_rect", app, main_only},
}};

constexpr bool sorted_and_unique() {
  for (std::size_t i = 1; i < table.size(); ++i) {
    if (!(table[i - 1].command < table[i].command)) return false;
  }
  return true;
}
static_assert(sorted_and_unique(), "the permission table must be sorted by name, without duplicates");

constexpr std::size_t count(CommandKind kind, bool menubar_only) {
  std::size_t n = 0;
  for (const auto& p : table) {
    if (p.kind == kind && (!menubar_only || p.menubar)) ++n;
  }
  return n;
}
static_assert(count(app, false) == 57);
static_assert(count(app, true) == 13);

std::string permission_name(std::string_view prefix, std::string_view command) {
  std::string out(prefix);
  for (char c : command) out.push_back(c == '_' ? '-' : c);
  return out;
}

}  // namespace

std::span<const CommandPermission> permission_table() { return table; }

bool command_allowed(std::string_view command, std::string_view window) {
  bool main = window == main_window_label;
  if (!main && window != menubar_window_label) return false;
  auto it = std::lower_bound(table.begin(), table.end(), command,
                             [](const CommandPermission& p, std::string_view c) { return p.command < c; });
  if (it == table.end() || it->command != command) return false;
  return main || it->menubar;
}

std::string acl_error(std::string_view command) { return fmt::format("Command {} not allowed by ACL", command); }

std::string allow_permission(std::string_view command) { return permission_name("allow-", command); }

std::string deny_permission(std::string_view command) { return permission_name("deny-", command); }

bool opener_url_allowed(std::string_view url) {
  // The scheme is compared without regard to letter case, as URL schemes are.
  for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"}) {
    if (url.size() < prefix.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < prefix.size() && same; ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == prefix[i];
    }
    if (same) return true;
  }
  return false;
}

}  // namespace corvanelle::config
