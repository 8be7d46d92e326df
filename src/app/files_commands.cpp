// Command wrappers of gate decisions, attachment uploads, downloads and saving to disk.
#include <mutex>

#include "app/args.hpp"
#include "app/handlers.hpp"
#include "files/files.hpp"

namespace corvanelle::app {
namespace {

namespace asio = boost::asio;

std::mutex dialog_mutex;
files::SaveDialog& dialog_slot() {
  static files::SaveDialog dialog;
  return dialog;
}

files::SaveDialog current_dialog() {
  std::lock_guard lock(dialog_mutex);
  return dialog_slot();
}

template <class T>
fw::CommandResult json_result(std::expected<T, gateway::GatewayError> r) {
  if (!r) return fw::fail(gateway::serialize_gateway_error(r.error()));
  return fw::ok(nlohmann::json(std::move(*r)));
}

asio::awaitable<fw::CommandResult> gate_decision(AppState& st, fw::Invocation& inv) {
  auto gate = arg<std::string>(inv, "gateId");
  if (!gate) co_return fw::fail(gate.error());
  auto decision = arg<std::string>(inv, "decision");
  if (!decision) co_return fw::fail(decision.error());
  co_return json_result(co_await files::gate_decision(st.gateway, std::move(*gate), std::move(*decision)));
}

asio::awaitable<fw::CommandResult> chat_upload_attachment(AppState& st, fw::Invocation& inv) {
  auto raw = raw_body(inv);
  auto result = co_await files::chat_upload_attachment(st.gateway, std::move(raw.bytes), std::move(raw.header));
  if (!result) co_return fw::fail(gateway::serialize_gateway_error(result.error()));
  co_return fw::ok(files::to_json(*result));
}

// The two identifier keys of each download kind.
struct DownloadKeys {
  std::string_view first;
  std::string_view second;
};
constexpr DownloadKeys keys_of(files::DownloadKind kind) {
  switch (kind) {
    case files::DownloadKind::conversation_file:
      return {"conversationId", "fileId"};
    case files::DownloadKind::chat_attachment:
      return {"conversationId", "attachmentId"};
    case files::DownloadKind::run_artifact:
      return {"runId", "filename"};
  }
  return {};
}

template <files::DownloadKind Kind>
asio::awaitable<fw::CommandResult> download(AppState& st, fw::Invocation& inv) {
  constexpr DownloadKeys keys = keys_of(Kind);
  auto first = arg<std::string>(inv, keys.first);
  if (!first) co_return fw::fail(first.error());
  auto second = arg<std::string>(inv, keys.second);
  if (!second) co_return fw::fail(second.error());
  auto bytes = co_await files::download(st.gateway, Kind, std::move(*first), std::move(*second));
  if (!bytes) co_return fw::fail(gateway::serialize_gateway_error(bytes.error()));
  co_return fw::CommandResult(fw::Reply(fw::RawBytes{std::move(*bytes)}));
}

asio::awaitable<fw::CommandResult> chat_save_file(AppState& st, fw::Invocation& inv) {
  auto conversation = arg<std::string>(inv, "conversationId");
  if (!conversation) co_return fw::fail(conversation.error());
  auto file = arg<std::string>(inv, "fileId");
  if (!file) co_return fw::fail(file.error());
  auto name = arg<std::string>(inv, "filename");
  if (!name) co_return fw::fail(name.error());
  const files::SaveDialog dialog = current_dialog();
  co_return json_result(
      co_await files::chat_save_file(st.gateway, dialog, std::move(*conversation), std::move(*file), std::move(*name)));
}

asio::awaitable<fw::CommandResult> chat_save_attachment(AppState& st, fw::Invocation& inv) {
  auto conversation = arg<std::string>(inv, "conversationId");
  if (!conversation) co_return fw::fail(conversation.error());
  auto attachment = arg<std::string>(inv, "attachmentId");
  if (!attachment) co_return fw::fail(attachment.error());
  auto name = arg<std::string>(inv, "filename");
  if (!name) co_return fw::fail(name.error());
  const files::SaveDialog dialog = current_dialog();
  co_return json_result(co_await files::chat_save_attachment(st.gateway, dialog, std::move(*conversation),
                                                             std::move(*attachment), std::move(*name)));
}

asio::awaitable<fw::CommandResult> chat_save_artifact(AppState& st, fw::Invocation& inv) {
  auto run = arg<std::string>(inv, "runId");
  if (!run) co_return fw::fail(run.error());
  auto name = arg<std::string>(inv, "filename");
  if (!name) co_return fw::fail(name.error());
  const files::SaveDialog dialog = current_dialog();
  co_return json_result(co_await files::chat_save_artifact(st.gateway, dialog, std::move(*run), std::move(*name)));
}

asio::awaitable<fw::CommandResult> save_bytes_file(AppState&, fw::Invocation& inv) {
  auto raw = raw_body(inv);
  const files::SaveDialog dialog = current_dialog();
  co_return json_result(co_await files::save_bytes_file(dialog, std::move(raw.bytes), std::move(raw.header)));
}

asio::awaitable<fw::CommandResult> save_text_file(AppState&, fw::Invocation& inv) {
  auto name = arg<std::string>(inv, "suggestedName");
  if (!name) co_return fw::fail(name.error());
  auto contents = arg<std::string>(inv, "contents");
  if (!contents) co_return fw::fail(contents.error());
  const files::SaveDialog dialog = current_dialog();
  co_return json_result(co_await files::save_text_file(dialog, std::move(*name), std::move(*contents)));
}

}  // namespace

void set_save_dialog(files::SaveDialog dialog) {
  std::lock_guard lock(dialog_mutex);
  dialog_slot() = std::move(dialog);
}

void register_files_commands(HandlerTable& t) {
  set_handler(t, "gate_decision", &gate_decision);
  set_handler(t, "chat_upload_attachment", &chat_upload_attachment);
  set_handler(t, "chat_download_file", &download<files::DownloadKind::conversation_file>);
  set_handler(t, "chat_download_attachment", &download<files::DownloadKind::chat_attachment>);
  set_handler(t, "chat_download_artifact", &download<files::DownloadKind::run_artifact>);
  set_handler(t, "chat_save_file", &chat_save_file);
  set_handler(t, "chat_save_attachment", &chat_save_attachment);
  set_handler(t, "chat_save_artifact", &chat_save_artifact);
  set_handler(t, "save_bytes_file", &save_bytes_file);
  set_handler(t, "save_text_file", &save_text_file);
}

}  // namespace corvanelle::app
