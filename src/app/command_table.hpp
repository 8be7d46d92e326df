// The application's commands: one row each with its exact name, how it runs, which windows may call it and
// its handler. The dispatcher matches names against it, and the permission table of the whole program is
// derived from it (joined with the framework's own grants, fw/commands.hpp). Adding a command is one row and
// one handler: the table's size and the bounds of its names' lengths follow from the rows.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "app/handlers.hpp"
#include "config/permissions.hpp"

namespace corvanelle::app {

// Task: the call moves into a task on the runtime and the dispatcher returns at once. Inline: the command
// answers before the dispatcher returns, on the framework's worker thread.
enum class Mode { inline_call, task };
enum class Windows { main_only, main_and_menubar };

struct Command {
  std::string_view name;
  Mode mode;
  Windows windows;
  InlineHandler run_inline = nullptr;
  TaskHandler run_task = nullptr;
};

// The rows are made only through these two, so that each holds exactly the handler of its mode.
constexpr Command inline_command(std::string_view name, Windows windows, InlineHandler handler) {
  return {name, Mode::inline_call, windows, handler, nullptr};
}
constexpr Command task_command(std::string_view name, Windows windows, TaskHandler handler) {
  return {name, Mode::task, windows, nullptr, handler};
}

namespace rows {
using enum Windows;
namespace h = handlers;

// Every application command, in the order of its owning area.
inline constexpr auto commands = std::to_array<Command>({
    inline_command("host_os", main_only, &h::host_os),
    inline_command("deep_link_scheme", main_only, &h::deep_link_scheme),
    inline_command("updater_is_enabled", main_only, &h::updater_is_enabled),
    inline_command("device_id_elect", main_and_menubar, &h::device_id_elect),
    inline_command("window_maximize_button_rect", main_only, &h::window_maximize_button_rect),
    inline_command("hide_menubar_window", main_and_menubar, &h::hide_menubar_window),
    task_command("present_main_window", main_and_menubar, &h::present_main_window),
    task_command("open_external", main_only, &h::open_external),
    inline_command("mcp_app_register", main_only, &h::mcp_app_register),
    inline_command("mcp_app_release", main_only, &h::mcp_app_release),
    task_command("gateway_init", main_and_menubar, &h::gateway_init),
    task_command("gateway_set_auth", main_and_menubar, &h::gateway_set_auth),
    task_command("gateway_get_base_urls", main_only, &h::gateway_get_base_urls),
    task_command("gateway_request", main_and_menubar, &h::gateway_request),
    task_command("fetch_image", main_only, &h::fetch_image),
    task_command("members_upload_avatar", main_only, &h::members_upload_avatar),
    task_command("org_upload_logo", main_only, &h::org_upload_logo),
    task_command("agent_upload_avatar", main_only, &h::agent_upload_avatar),
    task_command("claude_auth_begin", main_only, &h::claude_auth_begin),
    task_command("claude_auth_complete", main_only, &h::claude_auth_complete),
    task_command("auth_token_persist", main_and_menubar, &h::auth_token_persist),
    task_command("auth_token_restore", main_and_menubar, &h::auth_token_restore),
    task_command("auth_token_clear", main_and_menubar, &h::auth_token_clear),
    task_command("auth_refresh_token_get", main_and_menubar, &h::auth_refresh_token_get),
    task_command("auth_status", main_and_menubar, &h::auth_status),
    task_command("chat_stream", main_only, &h::chat_stream),
    inline_command("chat_stream_unsubscribe", main_only, &h::chat_stream_unsubscribe),
    task_command("chat_thread_subscribe", main_only, &h::chat_thread_subscribe),
    task_command("chat_run_replay", main_only, &h::chat_run_replay),
    task_command("thread_stream_subscribe", main_only, &h::thread_stream_subscribe),
    inline_command("thread_stream_unsubscribe", main_only, &h::thread_stream_unsubscribe),
    task_command("space_stream_subscribe", main_only, &h::space_stream_subscribe),
    inline_command("space_stream_unsubscribe", main_only, &h::space_stream_unsubscribe),
    task_command("inbox_subscribe", main_and_menubar, &h::inbox_subscribe),
    inline_command("inbox_unsubscribe", main_and_menubar, &h::inbox_unsubscribe),
    task_command("gate_decision", main_only, &h::gate_decision),
    task_command("chat_upload_attachment", main_only, &h::chat_upload_attachment),
    task_command("chat_download_file", main_only, &h::chat_download_file),
    task_command("chat_download_attachment", main_only, &h::chat_download_attachment),
    task_command("chat_download_artifact", main_only, &h::chat_download_artifact),
    task_command("chat_save_file", main_only, &h::chat_save_file),
    task_command("chat_save_attachment", main_only, &h::chat_save_attachment),
    task_command("chat_save_artifact", main_only, &h::chat_save_artifact),
    task_command("save_bytes_file", main_only, &h::save_bytes_file),
    task_command("save_text_file", main_only, &h::save_text_file),
    inline_command("mask_text", main_only, &h::mask_text),
    inline_command("mask_document", main_only, &h::mask_document),
    inline_command("unmask_text", main_only, &h::unmask_text),
    inline_command("mask_vault_status", main_only, &h::mask_vault_status),
    inline_command("mask_vault_close", main_only, &h::mask_vault_close),
    inline_command("mask_lease_release", main_only, &h::mask_lease_release),
    task_command("local_mcp_list", main_only, &h::local_mcp_list),
    task_command("local_mcp_add", main_only, &h::local_mcp_add),
    task_command("local_mcp_remove", main_only, &h::local_mcp_remove),
    task_command("local_mcp_connect", main_only, &h::local_mcp_connect),
    task_command("local_mcp_authorize", main_only, &h::local_mcp_authorize),
    task_command("local_mcp_relay_status", main_only, &h::local_mcp_relay_status),
});
}  // namespace rows

using rows::commands;

// Index of `name` in `commands`: exact, case-sensitive, no trimming. Names shorter than the shortest row's or
// longer than the longest row's are rejected before any comparison.
std::optional<std::size_t> match_command(std::string_view name) noexcept;

// Every command any window may call: the application's rows and the framework's grants, sorted by name.
std::span<const config::CommandPermission> permission_table();
// True when `window` ("main" or "menubar") may call `command`; unknown commands and windows are refused.
bool command_allowed(std::string_view command, std::string_view window);
// True when some window may call `command`.
bool command_known(std::string_view command);

}  // namespace corvanelle::app
