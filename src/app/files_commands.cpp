// Command wrappers of gate decisions, attachment uploads, downloads and saving to disk.
#include "app/args.hpp"
#include "app/handlers.hpp"
#include "files/files.hpp"

namespace corvanelle::app::handlers {
namespace {

// The host's save panel, as the save commands ask it.
files::SaveDialog save_panel(const AppState& st) {
  // The panel captures the host by reference, so the returned dialog must not outlive st; each
  // save command uses it only within its own awaited call.
  return [&host = st.host](const std::string& suggested) { return host.save_dialog(suggested); };
}

// Shared by the three download commands: Kind picks the file family, and the two keys name the
// string arguments to read, for example runId and filename for run artifacts.
template <files::DownloadKind Kind>
Task download(AppState& st, fw::Invocation& inv, std::string_view first_key, std::string_view second_key) {
  auto args = read_args<std::string, std::string>(inv, first_key, second_key);
  if (!args) co_return fw::fail(args.error());
  auto& [first, second] = *args;
  auto bytes = co_await files::download(st.gateway, Kind, std::move(first), std::move(second));
  // A failed download is forwarded through to_result unchanged; only a success becomes raw bytes.
  if (!bytes) co_return to_result(std::move(bytes));
  // On success, the downloaded bytes are answered as a raw reply instead of a JSON value.
  co_return fw::CommandResult(fw::Reply(fw::RawBytes{std::move(*bytes)}));
}

}  // namespace

Task gate_decision(AppState& st, fw::Invocation& inv) {
  auto args = read_args<std::string, std::string>(inv, "gateId", "decision");
  // A missing or mistyped argument answers with read_args's error before any gateway call is made.
  if (!args) co_return fw::fail(args.error());
  auto& [gate, decision] = *args;
  co_return to_result(co_await files::gate_decision(st.gateway, std::move(gate), std::move(decision)));
}

Task chat_upload_attachment(AppState& st, fw::Invocation& inv) {
  // The attachment bytes come as the raw body and its metadata as the header; neither is checked
  // here.
  auto raw = raw_body(inv);
  // {"id","filename","contentType","sizeBytes"?,"r2Key"}, in that order.
  co_return to_result(co_await files::chat_upload_attachment(st.gateway, std::move(raw.bytes), std::move(raw.header)));
}

Task chat_download_file(AppState& st, fw::Invocation& inv) {
  // This is not a coroutine itself: it returns the template's awaitable, which reads inv by
  // reference once run_task awaits it.
  return download<files::DownloadKind::conversation_file>(st, inv, "conversationId", "fileId");
}
Task chat_download_attachment(AppState& st, fw::Invocation& inv) {
  return download<files::DownloadKind::chat_attachment>(st, inv, "conversationId", "attachmentId");
}
Task chat_download_artifact(AppState& st, fw::Invocation& inv) {
  return download<files::DownloadKind::run_artifact>(st, inv, "runId", "filename");
}

Task chat_save_file(AppState& st, fw::Invocation& inv) {
  auto args = read_args<std::string, std::string, std::string>(inv, "conversationId", "fileId", "filename");
  if (!args) co_return fw::fail(args.error());
  auto& [conversation, file, name] = *args;
  // The save commands hand the host's panel to the files layer, and the answer is whatever
  // to_result makes of that command's outcome.
  const files::SaveDialog dialog = save_panel(st);
  co_return to_result(co_await files::chat_save_file(st.gateway, dialog, std::move(conversation), std::move(file),
                                                     std::move(name)));
}

Task chat_save_attachment(AppState& st, fw::Invocation& inv) {
  auto args = read_args<std::string, std::string, std::string>(inv, "conversationId", "attachmentId", "filename");
  if (!args) co_return fw::fail(args.error());
  auto& [conversation, attachment, name] = *args;
  const files::SaveDialog dialog = save_panel(st);
  co_return to_result(co_await files::chat_save_attachment(st.gateway, dialog, std::move(conversation),
                                                           std::move(attachment), std::move(name)));
}

Task chat_save_artifact(AppState& st, fw::Invocation& inv) {
  // Unlike the chat saves, artifacts take no separate filename argument: runId and filename are
  // all the command gets.
  auto args = read_args<std::string, std::string>(inv, "runId", "filename");
  if (!args) co_return fw::fail(args.error());
  auto& [run, name] = *args;
  const files::SaveDialog dialog = save_panel(st);
  co_return to_result(co_await files::chat_save_artifact(st.gateway, dialog, std::move(run), std::move(name)));
}

Task save_bytes_file(AppState& st, fw::Invocation& inv) {
  // As with the attachment upload, the bytes and header come from the raw body, and the header is
  // passed on unparsed.
  auto raw = raw_body(inv);
  const files::SaveDialog dialog = save_panel(st);
  co_return to_result(co_await files::save_bytes_file(dialog, std::move(raw.bytes), std::move(raw.header)));
}

Task save_text_file(AppState& st, fw::Invocation& inv) {
  // The text arrives as the contents string argument rather than as a raw body, alongside the
  // suggested file name.
  auto args = read_args<std::string, std::string>(inv, "suggestedName", "contents");
  if (!args) co_return fw::fail(args.error());
  auto& [name, contents] = *args;
  const files::SaveDialog dialog = save_panel(st);
  co_return to_result(co_await files::save_text_file(dialog, std::move(name), std::move(contents)));
}

}  // namespace corvanelle::app::handlers
