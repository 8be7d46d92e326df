/*
 * Turns the masking pipeline's outcomes into compact JSON text and reads the commands' argument
 * records. Each command calls one pipeline or vault function and returns either that result
 * written as JSON text or a failure message. The JSON is built by appending literal keys and
 * values to a single string, so members always appear in the order the code writes them.
 * to_json_text for a mask outcome reserves room first, then writes text, vaultId, masked,
 * candidates, residual, clean, receipt and excludedMentions, and adds leaseId only when one is
 * set. Argument records are decoded by the json module from the Record and Enum mappings;
 * DocumentMetaWire sits between the wire and DocumentMeta so that a missing or null mentions
 * member can be decoded.
 */
#include "masking/commands.hpp"

#include <charconv>

#include "json/write.hpp"

namespace corvanelle::masking {
// DocumentMeta as carried: both members may be absent or null.
struct DocumentMetaWire {
  std::optional<std::string> vault_id;
  // Optional, so that a missing or null "mentions" member decodes; document_meta_from_json turns
  // it into an empty list.
  std::optional<std::vector<MentionSpan>> mentions;
};
}  // namespace corvanelle::masking

namespace corvanelle::json {
// The order of the fields is also the order the array form must give its values: vaultId, then
// mentions.
template <>
struct Record<masking::DocumentMetaWire> {
  static constexpr std::string_view name = "DocumentMeta";
  static constexpr auto fields = std::make_tuple(field("vaultId", &masking::DocumentMetaWire::vault_id),
                                                 field("mentions", &masking::DocumentMetaWire::mentions));
};
}  // namespace corvanelle::json

namespace corvanelle::masking {
namespace {

using json = nlohmann::json;

// All escaping is left to json::write_string; every string value in these answers goes through
// here.
void put_string(std::string& out, std::string_view s) { corvanelle::json::write_string(out, s); }

void put_number(std::string& out, std::uint64_t v) {
  // 20 characters hold the largest uint64 (18446744073709551615), so to_chars always fits and
  // r.ptr marks the end of the digits written.
  char digits[20];
  const auto r = std::to_chars(std::begin(digits), std::end(digits), v);
  out.append(digits, r.ptr);
}

// Puts commas only between items; an empty vector is written as "[]".
template <class T, class F>
void put_array(std::string& out, const std::vector<T>& items, F&& put_item) {
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    put_item(items[i]);
  }
  out.push_back(']');
}

// The members every item of a list of spans opens with: "kind", "start", "end".
void put_span_opening(std::string& out, PiiKind kind, std::uint64_t start, std::uint64_t end) {
  // Leaves the object open; each caller appends its own members and then the closing brace.
  out += R"({"kind":)";
  put_string(out, kind_wire_name(kind));
  out += R"(,"start":)";
  put_number(out, start);
  out += R"(,"end":)";
  put_number(out, end);
}

// Member order: kind, start, end, original, placeholder, certainty, detector.
void put_masked_item(std::string& out, const MaskedItem& m) {
  put_span_opening(out, m.kind, m.start, m.end);
  out += R"(,"original":)";
  put_string(out, m.original);
  out += R"(,"placeholder":)";
  put_string(out, m.placeholder);
  out += R"(,"certainty":)";
  put_string(out, certainty_wire_name(m.certainty));
  out += R"(,"detector":)";
  put_string(out, m.detector);
  out.push_back('}');
}

// Used for both the candidates list and the residual list, since both hold ReportedDetection.
void put_reported(std::string& out, const ReportedDetection& r) {
  put_span_opening(out, r.kind, r.start, r.end);
  out += R"(,"text":)";
  put_string(out, r.text);
  out += R"(,"certainty":)";
  put_string(out, certainty_wire_name(r.certainty));
  out += R"(,"detector":)";
  put_string(out, r.detector);
  out += R"(,"reason":)";
  put_string(out, r.reason);
  out.push_back('}');
}

// The answer's size when no string needs escaping: the strings plus a generous allowance for keys, numbers and
// punctuation of each object.
std::size_t unescaped_size(const MaskOutcome& m) {
  // This is only a capacity hint. Escaped characters can make the text longer, and the string then
  // simply grows.
  std::size_t n = 256 + m.text.size() + m.vault_id.size() + (m.lease_id ? m.lease_id->size() : 0);
  for (const auto& i : m.masked) n += 160 + i.original.size() + i.placeholder.size() + i.detector.size();
  // Both lists get the same allowance per item because they hold the same record type.
  for (const auto* list : {&m.candidates, &m.residual})
    for (const auto& r : *list) n += 160 + r.text.size() + r.detector.size() + r.reason.size();
  for (const auto& [label, count] : m.receipt.counts) n += 32 + label.size();
  for (const auto& e : m.excluded_mentions) n += 96 + e.text.size() + e.id.size();
  return n;
}

// A null pointer or a JSON null gives an empty list. Otherwise the whole array is decoded at once,
// so one bad item fails the entire list.
template <class T>
std::expected<std::vector<T>, std::string> list_from_json(const json* v) {
  std::vector<T> out;
  if (v == nullptr || v->is_null()) return out;
  return corvanelle::json::decode<std::vector<T>>(*v);
}

}  // namespace

std::string to_json_text(const MaskOutcome& m) {
  std::string out;
  out.reserve(unescaped_size(m));
  out += R"({"text":)";
  put_string(out, m.text);
  out += R"(,"vaultId":)";
  put_string(out, m.vault_id);
  out += R"(,"masked":)";
  put_array(out, m.masked, [&](const MaskedItem& i) { put_masked_item(out, i); });
  out += R"(,"candidates":)";
  put_array(out, m.candidates, [&](const ReportedDetection& r) { put_reported(out, r); });
  out += R"(,"residual":)";
  put_array(out, m.residual, [&](const ReportedDetection& r) { put_reported(out, r); });
  // Written as a literal rather than through a helper, because the value can only be true or
  // false.
  out += m.clean ? R"(,"clean":true)" : R"(,"clean":false)";
  out += R"(,"receipt":{"detector":)";
  // detector and locale are read as class-level members of MaskReceipt, not from m.receipt.
  put_string(out, MaskReceipt::detector);
  out += R"(,"locale":)";
  put_string(out, MaskReceipt::locale);
  out += R"(,"counts":{)";
  // Puts commas only between the label:count pairs; with no counts the object is written as "{}".
  bool first = true;
  for (const auto& [label, count] : m.receipt.counts) {  // std::map: ascending byte order
    if (!first) out.push_back(',');
    first = false;
    put_string(out, label);
    out.push_back(':');
    put_number(out, count);
  }
  // The leading "}" closes the counts object; receipt stays open for its remaining numbers.
  out += R"(},"candidates":)";
  put_number(out, m.receipt.candidates);
  out += R"(,"promoted":)";
  put_number(out, m.receipt.promoted);
  out += R"(,"unmaskedAttachments":)";
  put_number(out, m.receipt.unmasked_attachments);
  // This "}" closes the receipt object.
  out += R"(},"excludedMentions":)";
  put_array(out, m.excluded_mentions, [&](const ExcludedMention& e) {
    out += R"({"start":)";
    put_number(out, e.start);
    out += R"(,"end":)";
    put_number(out, e.end);
    out += R"(,"text":)";
    put_string(out, e.text);
    out += R"(,"id":)";
    put_string(out, e.id);
    out.push_back('}');
  });
  // When there is no lease, the leaseId member is left out entirely instead of being written as
  // null.
  if (m.lease_id) {
    out += R"(,"leaseId":)";
    put_string(out, *m.lease_id);
  }
  out.push_back('}');
  return out;
}

std::string to_json_text(const UnmaskOutcome& u) {
  std::string out;
  // 64 bytes cover the fixed keys and the number; each unresolved key gets 16 bytes plus quotes
  // and a comma.
  out.reserve(64 + u.text.size() + 16 * u.unresolved.size());
  out += R"({"text":)";
  put_string(out, u.text);
  out += R"(,"unresolved":)";
  put_array(out, u.unresolved, [&](const std::string& key) { put_string(out, key); });
  out += R"(,"restored":)";
  put_number(out, u.restored);
  out.push_back('}');
  return out;
}

std::string to_json_text(const VaultStatus& s) {
  std::string out;
  out += R"({"vaultId":)";
  put_string(out, s.vault_id);
  out += R"(,"entries":)";
  put_number(out, s.entries);
  out += R"(,"ageSeconds":)";
  put_number(out, s.age_seconds);
  out += R"(,"idleSeconds":)";
  put_number(out, s.idle_seconds);
  out += R"(,"expiresInSeconds":)";
  put_number(out, s.expires_in_seconds);
  out += R"(,"leases":)";
  put_number(out, s.leases);
  out.push_back('}');
  return out;
}

CommandAnswer mask_text(VaultStore& store, const std::string& text, std::optional<std::string> vault_id,
                        const std::vector<Promotion>& promote, std::uint64_t unmasked_attachments,
                        const std::vector<MentionSpan>& mentions) {
  // mask_core does its own input checks, and its error is passed on unchanged.
  auto outcome = mask_core(store, std::move(vault_id), text, promote, unmasked_attachments, mentions);
  if (!outcome) return std::unexpected(outcome.error());
  return corvanelle::json::Text{to_json_text(*outcome)};
}

CommandAnswer unmask_text(VaultStore& store, const std::string& vault_id, const std::string& text) {
  // The size limit is checked before the store is touched, so an oversized text never reaches the
  // vault.
  if (auto refusal = check_text_size(text.size())) return std::unexpected(*refusal);
  auto outcome = unmask_placeholders(store, vault_id, text);
  // The unmasking error is turned into text through message() before it is returned.
  if (!outcome) return std::unexpected(message(outcome.error()));
  return corvanelle::json::Text{to_json_text(*outcome)};
}

CommandAnswer mask_vault_status(VaultStore& store, const std::string& vault_id) {
  auto status = vault_status(store, vault_id);
  // An unknown vault is answered with the JSON literal null, not with a failure.
  if (!status) return corvanelle::json::Text{"null"};
  return corvanelle::json::Text{to_json_text(*status)};
}

CommandAnswer mask_vault_close(VaultStore& store, const std::string& vault_id) {
  // Answers the JSON literal true or false, whatever close_vault returned.
  return corvanelle::json::Text{close_vault(store, vault_id) ? "true" : "false"};
}

CommandAnswer mask_lease_release(VaultStore& store, const std::string& vault_id, const std::string& lease_id) {
  return corvanelle::json::Text{release_lease(store, vault_id, lease_id) ? "true" : "false"};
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
  // An absent or null mentions member becomes an empty list, so DocumentMeta never holds an
  // optional list.
  return DocumentMeta{std::move(wire->vault_id), wire->mentions ? std::move(*wire->mentions) : std::vector<MentionSpan>{}};
}

std::expected<std::vector<Promotion>, std::string> promotions_from_json(const json* v) {
  return list_from_json<Promotion>(v);
}

std::expected<std::vector<MentionSpan>, std::string> mention_spans_from_json(const json* v) {
  return list_from_json<MentionSpan>(v);
}

}  // namespace corvanelle::masking
