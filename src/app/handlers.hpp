// The command handlers: one per row of the command table, each defined in the file of its area. An inline
// handler answers before it returns; a task handler runs as one task on the runtime. Each reads its
// arguments (args.hpp), runs its subsystem's command and turns the outcome into the answer (to_result).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "app/state.hpp"
#include "fw/invocation.hpp"

namespace corvanelle::app {

using InlineHandler = fw::CommandResult (*)(AppState&, const fw::Invocation&);
using TaskHandler = boost::asio::awaitable<fw::CommandResult> (*)(AppState&, fw::Invocation&);

namespace handlers {

using Inline = fw::CommandResult;
using Task = boost::asio::awaitable<fw::CommandResult>;

// shell_commands.cpp
Inline host_os(AppState&, const fw::Invocation&);
// Like host_os, these answer within the call: the dispatcher runs inline handlers before
// invoke_handler returns and answers with their result.
Inline deep_link_scheme(AppState&, const fw::Invocation&);
Inline updater_is_enabled(AppState&, const fw::Invocation&);
Inline device_id_elect(AppState&, const fw::Invocation&);
Inline window_maximize_button_rect(AppState&, const fw::Invocation&);

// window_commands.cpp
Inline hide_menubar_window(AppState&, const fw::Invocation&);
// Window commands mix both kinds. The inline ones get a const invocation and cannot move its
// payload, while task handlers may consume it.
Task present_main_window(AppState&, fw::Invocation&);
Task open_external(AppState&, fw::Invocation&);
Inline mcp_app_register(AppState&, const fw::Invocation&);
Inline mcp_app_release(AppState&, const fw::Invocation&);

// gateway_commands.cpp
Task gateway_init(AppState&, fw::Invocation&);
// Every gateway and token command is a task, started with runtime::spawn and answered when its
// coroutine finishes.
Task gateway_set_auth(AppState&, fw::Invocation&);
Task gateway_get_base_urls(AppState&, fw::Invocation&);
Task gateway_request(AppState&, fw::Invocation&);
Task fetch_image(AppState&, fw::Invocation&);
Task members_upload_avatar(AppState&, fw::Invocation&);
Task org_upload_logo(AppState&, fw::Invocation&);
Task agent_upload_avatar(AppState&, fw::Invocation&);
// The three token commands that touch disk read the host's data directory on each call, and
// auth_token_clear also passes the masking vaults.
Task auth_token_persist(AppState&, fw::Invocation&);
Task auth_token_restore(AppState&, fw::Invocation&);
Task auth_token_clear(AppState&, fw::Invocation&);
Task auth_refresh_token_get(AppState&, fw::Invocation&);
Task auth_status(AppState&, fw::Invocation&);

// claude_commands.cpp
Task claude_auth_begin(AppState&, fw::Invocation&);
Task claude_auth_complete(AppState&, fw::Invocation&);

// stream_commands.cpp
Task chat_stream(AppState&, fw::Invocation&);
// Subscriptions run as tasks while their unsubscribes are inline; chat_thread_subscribe and
// chat_run_replay have no inline partner.
Inline chat_stream_unsubscribe(AppState&, const fw::Invocation&);
Task chat_thread_subscribe(AppState&, fw::Invocation&);
Task chat_run_replay(AppState&, fw::Invocation&);
Task thread_stream_subscribe(AppState&, fw::Invocation&);
Inline thread_stream_unsubscribe(AppState&, const fw::Invocation&);
Task space_stream_subscribe(AppState&, fw::Invocation&);
Inline space_stream_unsubscribe(AppState&, const fw::Invocation&);
Task inbox_subscribe(AppState&, fw::Invocation&);
Inline inbox_unsubscribe(AppState&, const fw::Invocation&);

// files_commands.cpp
Task gate_decision(AppState&, fw::Invocation&);
// Uploads and saves read a raw body or string arguments, and the three downloads share one
// template and answer raw bytes.
Task chat_upload_attachment(AppState&, fw::Invocation&);
Task chat_download_file(AppState&, fw::Invocation&);
Task chat_download_attachment(AppState&, fw::Invocation&);
Task chat_download_artifact(AppState&, fw::Invocation&);
// Each save asks the host's save panel through files::SaveDialog.
Task chat_save_file(AppState&, fw::Invocation&);
Task chat_save_attachment(AppState&, fw::Invocation&);
Task chat_save_artifact(AppState&, fw::Invocation&);
Task save_bytes_file(AppState&, fw::Invocation&);
Task save_text_file(AppState&, fw::Invocation&);

// masking_commands.cpp
Inline mask_text(AppState&, const fw::Invocation&);
// mask_document stays inline although its document work can be slow, since inline calls run on the
// framework's worker thread rather than the GUI's.
Inline mask_document(AppState&, const fw::Invocation&);
Inline unmask_text(AppState&, const fw::Invocation&);
Inline mask_vault_status(AppState&, const fw::Invocation&);
Inline mask_vault_close(AppState&, const fw::Invocation&);
Inline mask_lease_release(AppState&, const fw::Invocation&);

// local_mcp_commands.cpp
Task local_mcp_list(AppState&, fw::Invocation&);
// All local MCP commands are tasks. Connect, remove and authorize go through the relay context,
// and remove and authorize also take the sign-in state.
Task local_mcp_add(AppState&, fw::Invocation&);
Task local_mcp_connect(AppState&, fw::Invocation&);
Task local_mcp_remove(AppState&, fw::Invocation&);
Task local_mcp_authorize(AppState&, fw::Invocation&);
Task local_mcp_relay_status(AppState&, fw::Invocation&);

}  // namespace handlers
}  // namespace corvanelle::app
