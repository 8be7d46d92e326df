#include "masking/document.hpp"

#include <fmt/format.h>

#include "gateway/client.hpp"
#include "gateway/commands.hpp"
#include "gateway/error.hpp"
#include "json/decode.hpp"
#include "unicode/unicode.hpp"
#include "runtime/utf8.hpp"

namespace corvanelle::masking {
namespace {

// The metadata as the header carries it: both members may be absent or null.
struct MetaHeader {
  std::optional<std::string> vault_id;
  std::optional<std::vector<MentionSpan>> mentions;
};

}  // namespace
}  // namespace corvanelle::masking

namespace corvanelle::json {
template <>
struct Record<masking::MetaHeader> {
  static constexpr std::string_view name = "DocumentMeta";
  static constexpr auto fields = std::make_tuple(field("vaultId", &masking::MetaHeader::vault_id),
                                                 field("mentions", &masking::MetaHeader::mentions));
};
}  // namespace corvanelle::json

namespace corvanelle::masking {
namespace {


std::unexpected<std::string> refuse(const gateway::GatewayError& e) {
  return std::unexpected(gateway::display(e));
}

}  // namespace

CommandAnswer mask_document(VaultStore& store, std::optional<std::string_view> body,
                            std::optional<std::string_view> header, const pdf::WorkerCommand& worker) {
  // The body must be raw bytes.
  if (!body) return refuse(gateway::require_raw_body(std::nullopt).error());

  // The metadata header: present and visible ASCII, percent-encoded UTF-8 JSON.
  auto decoded = gateway::read_upload_header(header ? std::optional<std::string>(*header) : std::nullopt);
  if (!decoded) return refuse(decoded.error());
  auto meta = json::decode_text<MetaHeader>(*decoded);
  if (!meta) return refuse(gateway::gateway_error_from_json(meta.error().to_string()));

  // The text, read by the worker.
  auto text = pdf::extract_document_text(*body, worker);
  if (!text) return std::unexpected(pdf::extract_failure_message(text.error()));
  if (unicode::is_all_white_space(*text)) {
    return std::unexpected(std::string(
        "that document has no text to read — it is probably a scan, and masking cannot see inside an image yet, "
        "so nothing was sent"));
  }
  if (text->size() > pdf::kMaxTextBytes) {
    return std::unexpected(pdf::extract_failure_message(pdf::TextTooLong{text->size()}));
  }

  // Masked like a text, without promotions or unmasked attachments.
  const std::vector<MentionSpan> mentions = meta->mentions ? std::move(*meta->mentions) : std::vector<MentionSpan>{};
  auto outcome = mask_core(store, std::move(meta->vault_id), *text, {}, 0, mentions);
  if (!outcome) return std::unexpected(outcome.error());
  return corvanelle::json::Text{to_json_text(*outcome)};
}

}  // namespace corvanelle::masking
