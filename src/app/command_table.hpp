// The application's commands: exact names and how each is run.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace corvanelle::app {

enum class Mode { inline_call, task };

struct CommandSpec {
  std::string_view name;
  Mode mode;
};

// Every application command, in the order of its owning area.
inline constexpr std::array<CommandSpec, 57> commands{{
    {"host_os", Mode::inline_call},
    {"deep_link_scheme", Mode::inline_call},
    {"updater_is_enabled", Mode::inline_call},
    {"device_id_elect", Mode::inline_call},
    {"window_maximize_button_rect", Mode::inline_call},
    {"hide_menubar_window", Mode::inline_call},
    {"present_main_window", Mode::task},
    {"open_external", Mode::task},
    {"mcp_app_register", Mode::inline_call},
    {"mcp_app_release", Mode::inline_call},
    {"gateway_init", Mode::task},
    {"gateway_set_auth", Mode::task},
    {"gateway_get_base_urls", Mode::task},
    {"gateway_request", Mode::task},
    {"fetch_image", Mode::task},
    {"members_upload_avatar", Mode::task},
    {"org_upload_logo", Mode::task},
    {"agent_upload_avatar", Mode::task},
    {"claude_auth_begin", Mode::task},
    {"claude_auth_complete", Mode::task},
    {"auth_token_persist", Mode::task},
    {"auth_token_restore", Mode::task},
    {"auth_token_clear", Mode::task},
    {"auth_refresh_token_get", Mode::task},
    {"auth_status", Mode::task},
    {"chat_stream", Mode::task},
    {"chat_stream_unsubscribe", Mode::inline_call},
    {"chat_thread_subscribe", Mode::task},
    {"chat_run_replay", Mode::task},
    {"thread_stream_subscribe", Mode::task},
    {"thread_stream_unsubscribe", Mode::inline_call},
    {"space_stream_subscribe", Mode::task},
    {"space_stream_unsubscribe", Mode::inline_call},
    {"inbox_subscribe", Mode::task},
    {"inbox_unsubscribe", Mode::inline_call},
    {"gate_decision", Mode::task},
    {"chat_upload_attachment", Mode::task},
    {"chat_download_file", Mode::task},
    {"chat_download_attachment", Mode::task},
    {"chat_download_artifact", Mode::task},
    {"chat_save_file", Mode::task},
    {"chat_save_attachment", Mode::task},
    {"chat_save_artifact", Mode::task},
    {"save_bytes_file", Mode::task},
    {"save_text_file", Mode::task},
    {"mask_text", Mode::inline_call},
    {"mask_document", Mode::inline_call},
    {"unmask_text", Mode::inline_call},
    {"mask_vault_status", Mode::inline_call},
    {"mask_vault_close", Mode::inline_call},
    {"mask_lease_release", Mode::inline_call},
    {"local_mcp_list", Mode::task},
    {"local_mcp_add", Mode::task},
    {"local_mcp_authorize", Mode::task},
    {"local_mcp_connect", Mode::task},
    {"local_mcp_remove", Mode::task},
    {"local_mcp_relay_status", Mode::task},
}};

// Index of `name` in `commands`: exact, case-sensitive, no trimming. Names shorter than 7 or longer than
// 27 bytes are rejected before any comparison.
std::optional<std::size_t> match_command(std::string_view name) noexcept;

}  // namespace corvanelle::app
