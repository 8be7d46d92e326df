// Gate decisions, attachment uploads, downloads of conversation files, chat attachments and run artifacts,
// and saving content where the member chooses in the save panel.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "gateway/error.hpp"
#include "gateway/state.hpp"
#include "json/decode.hpp"

namespace corvanelle::files {

using gateway::GatewayError;
using gateway::GatewayState;

template <class T>
using Task = boost::asio::awaitable<std::expected<T, GatewayError>>;

// ---- gate decisions ---------------------------------------------------------------------------------------

// POST {api}/v2/gates/{gateId}/{decision} with "{}"; the reply's JSON is the result.
[[nodiscard]] Task<nlohmann::json> gate_decision(const GatewayState& state, std::string gate_id, std::string decision);

// ---- attachment upload ------------------------------------------------------------------------------------

struct AttachmentUploadResult {
  std::string id;
  std::string filename;
  std::string content_type;
  std::optional<std::uint64_t> size_bytes;
  std::string r2_key;
};

// PUT {api}/v2/chat/attachments/stream?conversationId=..&filename=.. with the raw body as it is.
// `body`: the call's raw bytes (nullopt for a JSON call); `header`: the "x-corvanelle-upload" value.
[[nodiscard]] Task<AttachmentUploadResult> chat_upload_attachment(const GatewayState& state, std::optional<std::string> body,
                                                    std::optional<std::string> header);

// ---- downloads --------------------------------------------------------------------------------------------

enum class DownloadKind { conversation_file, chat_attachment, run_artifact };

// The service path of one download, identifiers encoded as single segments.
std::string download_path(DownloadKind kind, std::string_view first, std::string_view second);

// One authenticated GET; the whole body, unchanged.
[[nodiscard]] Task<std::string> download_conversation_file(const GatewayState& state, std::string conversation_id,
                                             std::string file_id);
[[nodiscard]] Task<std::string> download_chat_attachment(const GatewayState& state, std::string conversation_id,
                                           std::string attachment_id);
[[nodiscard]] Task<std::string> download_run_artifact(const GatewayState& state, std::string run_id, std::string filename);
[[nodiscard]] Task<std::string> download(const GatewayState& state, DownloadKind kind, std::string first, std::string second);

// ---- saving -----------------------------------------------------------------------------------------------

// The save panel: given the suggested file name, the chosen path or nullopt when the member cancelled.
// It blocks until the member answers; it is always called on the blocking pool.
using SaveDialog = std::function<std::optional<std::filesystem::path>(const std::string& suggested_name)>;

// The suggested name as a plain file name: what follows the last "/" or "\", without control characters;
// "." and ".." become empty.
std::string plain_file_name(std::string_view suggested);

// The start of every write-failure message: "failed to write file to", "... attachment to", "... artifact to".
enum class SaveWhat { file, attachment, artifact };

// Shows the panel and writes `bytes` to the chosen path: true when written, false when cancelled.
Task<bool> save_with_dialog(const SaveDialog& dialog, std::string suggested_name, std::string bytes,
                            SaveWhat what = SaveWhat::file);

// The raw body with the "x-corvanelle-upload" header holding {"suggestedName"}.
Task<bool> save_bytes_file(const SaveDialog& dialog, std::optional<std::string> body,
                           std::optional<std::string> header);
Task<bool> save_text_file(const SaveDialog& dialog, std::string suggested_name, std::string contents);

// Downloads first (a failure shows no panel), then asks where to save it. The body goes to a staging file
// while it arrives, so it is never held in memory as a whole.
Task<bool> chat_save_file(const GatewayState& state, const SaveDialog& dialog, std::string conversation_id,
                          std::string file_id, std::string filename);
Task<bool> chat_save_attachment(const GatewayState& state, const SaveDialog& dialog, std::string conversation_id,
                                std::string attachment_id, std::string filename);
Task<bool> chat_save_artifact(const GatewayState& state, const SaveDialog& dialog, std::string run_id,
                              std::string filename);

// Replaces the file at `path` with `bytes`: a temporary file beside the target, synced, then renamed over
// it, so a failure leaves the earlier file as it was. A replaced file keeps its permission bits (without
// set-user-ID and set-group-ID) and, where the process may set them, its owner and group. Where the folder
// does not let the file be replaced but the file is writable, the bytes are written over it in place. A
// symbolic link at `path` keeps pointing at its target, whose content is replaced. The error is the
// operating system's text.
std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace corvanelle::files

// The front end's object, members in this order: "sizeBytes" only when the service gave a number.
template <>
struct corvanelle::json::Record<corvanelle::files::AttachmentUploadResult> {
  using T = corvanelle::files::AttachmentUploadResult;
  static constexpr std::string_view name = "AttachmentUploadResult";
  static constexpr auto fields = std::make_tuple(
      json::field("id", &T::id), json::field("filename", &T::filename), json::field("contentType", &T::content_type),
      json::field("sizeBytes", &T::size_bytes).omit_absent(), json::field("r2Key", &T::r2_key));
};
