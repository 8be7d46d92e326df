#include "masking/commands.hpp"

#include <fmt/format.h>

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

// How the reader names a JSON value it did not expect.
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case json::value_t::string: return fmt::format("string {}", v.dump());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

std::expected<std::uint64_t, std::string> read_u64(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::unexpected(invalid_type(v, "u64"));
}

std::expected<std::string, std::string> read_string(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::unexpected(invalid_type(v, "a string"));
}

// The values of a record's fields, in field order, from its object or array form; null for an absent field
// when `optional[i]` allows it.
std::expected<std::vector<const json*>, std::string> record_fields(const json& v, std::string_view record,
                                                                   std::initializer_list<const char*> keys,
                                                                   std::initializer_list<bool> optional) {
  static const json null_value = nullptr;
  std::vector<const json*> out;
  auto opt = optional.begin();
  if (v.is_object()) {
    for (const char* key : keys) {
      bool may_be_absent = *opt++;
      auto it = v.find(key);
      if (it == v.end()) {
        if (!may_be_absent) return std::unexpected(fmt::format("missing field `{}`", key));
        out.push_back(&null_value);
      } else {
        out.push_back(&*it);
      }
    }
    return out;
  }
  if (v.is_array()) {
    if (v.size() != keys.size())
      return std::unexpected(fmt::format("invalid length {}, expected struct {} with {} elements", v.size(), record,
                                         keys.size()));
    for (const auto& e : v) out.push_back(&e);
    return out;
  }
  return std::unexpected(invalid_type(v, fmt::format("struct {}", record)));
}

template <class T, class F>
std::expected<std::vector<T>, std::string> list_from_json(const json* v, F read_one) {
  std::vector<T> out;
  if (v == nullptr || v->is_null()) return out;
  if (!v->is_array()) return std::unexpected(invalid_type(*v, "a sequence"));
  for (const auto& e : *v) {
    auto one = read_one(e);
    if (!one) return std::unexpected(one.error());
    out.push_back(std::move(*one));
  }
  return out;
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

std::expected<PiiKind, std::string> pii_kind_from_json(const json& v) {
  std::string name;
  if (v.is_string()) {
    name = v.get<std::string>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    name = v.begin().key();
  } else {
    return std::unexpected(invalid_type(v, "enum PiiKind"));
  }
  if (auto kind = kind_from_wire_name(name)) return *kind;
  std::string names;
  for (std::size_t i = 0; i < kPiiKindCount; ++i) {
    if (i) names += ", ";
    names += fmt::format("`{}`", kind_wire_name(static_cast<PiiKind>(i)));
  }
  return std::unexpected(fmt::format("unknown variant `{}`, expected one of {}", name, names));
}

std::expected<Promotion, std::string> promotion_from_json(const json& v) {
  auto f = record_fields(v, "Promotion", {"start", "end", "kind"}, {false, false, false});
  if (!f) return std::unexpected(f.error());
  auto start = read_u64(*(*f)[0]);
  if (!start) return std::unexpected(start.error());
  auto end = read_u64(*(*f)[1]);
  if (!end) return std::unexpected(end.error());
  auto kind = pii_kind_from_json(*(*f)[2]);
  if (!kind) return std::unexpected(kind.error());
  return Promotion{*start, *end, *kind};
}

std::expected<MentionSpan, std::string> mention_span_from_json(const json& v) {
  auto f = record_fields(v, "MentionSpan", {"start", "end", "id"}, {false, false, false});
  if (!f) return std::unexpected(f.error());
  auto start = read_u64(*(*f)[0]);
  if (!start) return std::unexpected(start.error());
  auto end = read_u64(*(*f)[1]);
  if (!end) return std::unexpected(end.error());
  auto id = read_string(*(*f)[2]);
  if (!id) return std::unexpected(id.error());
  return MentionSpan{*start, *end, std::move(*id)};
}

std::expected<DocumentMeta, std::string> document_meta_from_json(const json& v) {
  auto f = record_fields(v, "DocumentMeta", {"vaultId", "mentions"}, {true, true});
  if (!f) return std::unexpected(f.error());
  DocumentMeta meta;
  if (!(*f)[0]->is_null()) {
    auto id = read_string(*(*f)[0]);
    if (!id) return std::unexpected(id.error());
    meta.vault_id = std::move(*id);
  }
  auto mentions = mention_spans_from_json((*f)[1]);
  if (!mentions) return std::unexpected(mentions.error());
  meta.mentions = std::move(*mentions);
  return meta;
}

std::expected<std::vector<Promotion>, std::string> promotions_from_json(const json* v) {
  return list_from_json<Promotion>(v, promotion_from_json);
}

std::expected<std::vector<MentionSpan>, std::string> mention_spans_from_json(const json* v) {
  return list_from_json<MentionSpan>(v, mention_span_from_json);
}

}  // namespace corvanelle::masking
