#include "masking/commands.hpp"

#include <fmt/format.h>

namespace corvanelle::masking {
// DocumentMeta as carried: both members may be absent or null.
struct DocumentMetaWire {
  std::optional<std::string> vault_id;
  std::optional<std::vector<MentionSpan>> mentions;
};
}  // namespace corvanelle::masking

namespace corvanelle::json {
template <>
struct Record<masking::DocumentMetaWire> {
  static constexpr std::string_view name = "DocumentMeta";
  static constexpr auto fields = std::make_tuple(field("vaultId", &masking::DocumentMetaWire::vault_id),
                                                 field("mentions", &masking::DocumentMetaWire::mentions));
};
}  // namespace corvanelle::json

namespace corvanelle::masking {
namespace {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

ojson masked_item_json(const MaskedItem& m) {
  ojson o = ojson::object();
  o["kind"] = kind_wire_name(m.kind);
  o["start"] = m.start;
  o["end"] = m.end;
  o["original"] = m.original;
  o["placeholder"] = m.placeholder;
  o["certainty"] = certainty_wire_name(m.certainty);
  o["detector"] = m.detector;
  return o;
}

ojson reported_json(const ReportedDetection& r) {
  ojson o = ojson::object();
  o["kind"] = kind_wire_name(r.kind);
  o["start"] = r.start;
  o["end"] = r.end;
  o["text"] = r.text;
  o["certainty"] = certainty_wire_name(r.certainty);
  o["detector"] = r.detector;
  o["reason"] = r.reason;
  return o;
}

template <class T>
std::expected<std::vector<T>, std::string> list_from_json(const json* v) {
  std::vector<T> out;
  if (v == nullptr || v->is_null()) return out;
  return corvanelle::json::decode<std::vector<T>>(*v);
}

}  // namespace

nlohmann::ordered_json to_json(const MaskOutcome& m) {
  ojson o = ojson::object();
  o["text"] = m.text;
  o["vaultId"] = m.vault_id;
  o["masked"] = ojson::array();
  for (const auto& item : m.masked) o["masked"].push_back(masked_item_json(item));
  o["candidates"] = ojson::array();
  for (const auto& c : m.candidates) o["candidates"].push_back(reported_json(c));
  o["residual"] = ojson::array();
  for (const auto& r : m.residual) o["residual"].push_back(reported_json(r));
  o["clean"] = m.clean;
  ojson receipt = ojson::object();
  receipt["detector"] = MaskReceipt::detector;
  receipt["locale"] = MaskReceipt::locale;
  receipt["counts"] = ojson::object();
  for (const auto& [label, n] : m.receipt.counts) receipt["counts"][label] = n;  // std::map: byte order
  receipt["candidates"] = m.receipt.candidates;
  receipt["promoted"] = m.receipt.promoted;
  receipt["unmaskedAttachments"] = m.receipt.unmasked_attachments;
  o["receipt"] = std::move(receipt);
  o["excludedMentions"] = ojson::array();
  for (const auto& e : m.excluded_mentions) {
    ojson x = ojson::object();
    x["start"] = e.start;
    x["end"] = e.end;
    x["text"] = e.text;
    x["id"] = e.id;
    o["excludedMentions"].push_back(std::move(x));
  }
  if (m.lease_id) o["leaseId"] = *m.lease_id;
  return o;
}

nlohmann::ordered_json to_json(const UnmaskOutcome& u) {
  ojson o = ojson::object();
  o["text"] = u.text;
  o["unresolved"] = u.unresolved;
  o["restored"] = u.restored;
  return o;
}

nlohmann::ordered_json to_json(const VaultStatus& s) {
  ojson o = ojson::object();
  o["vaultId"] = s.vault_id;
  o["entries"] = s.entries;
  o["ageSeconds"] = s.age_seconds;
  o["idleSeconds"] = s.idle_seconds;
  o["expiresInSeconds"] = s.expires_in_seconds;
  o["leases"] = s.leases;
  return o;
}

CommandAnswer mask_text(VaultStore& store, const std::string& text, std::optional<std::string> vault_id,
                        const std::vector<Promotion>& promote, std::uint64_t unmasked_attachments,
                        const std::vector<MentionSpan>& mentions) {
  auto outcome = mask_core(store, std::move(vault_id), text, promote, unmasked_attachments, mentions);
  if (!outcome) return std::unexpected(outcome.error());
  return to_json(*outcome);
}

CommandAnswer unmask_text(VaultStore& store, const std::string& vault_id, const std::string& text) {
  if (auto refusal = check_text_size(text.size())) return std::unexpected(*refusal);
  auto outcome = unmask_placeholders(store, vault_id, text);
  if (!outcome) return std::unexpected(message(outcome.error()));
  return to_json(*outcome);
}

CommandAnswer mask_vault_status(VaultStore& store, const std::string& vault_id) {
  auto status = vault_status(store, vault_id);
  if (!status) return ojson(nullptr);
  return to_json(*status);
}

CommandAnswer mask_vault_close(VaultStore& store, const std::string& vault_id) {
  return ojson(close_vault(store, vault_id));
}

CommandAnswer mask_lease_release(VaultStore& store, const std::string& vault_id, const std::string& lease_id) {
  return ojson(release_lease(store, vault_id, lease_id));
}

std::expected<PiiKind, std::string> pii_kind_from_json(const json& v) { return corvanelle::json::decode<PiiKind>(v); }

std::expected<Promotion, std::string> promotion_from_json(const json& v) {
  return corvanelle::json::decode<Promotion>(v);
}

std::expected<MentionSpan, std::string> mention_span_from_json(const json& v) {
  return corvanelle::json::decode<MentionSpan>(v);
}

std::expected<DocumentMeta, std::string> document_meta_from_json(const json& v) {
  auto wire = corvanelle::json::decode<DocumentMetaWire>(v);
  if (!wire) return std::unexpected(wire.error());
  return DocumentMeta{std::move(wire->vault_id), wire->mentions ? std::move(*wire->mentions) : std::vector<MentionSpan>{}};
}

std::expected<std::vector<Promotion>, std::string> promotions_from_json(const json* v) {
  return list_from_json<Promotion>(v);
}

std::expected<std::vector<MentionSpan>, std::string> mention_spans_from_json(const json* v) {
  return list_from_json<MentionSpan>(v);
}

}  // namespace corvanelle::masking
