// The masking commands as plain functions over the shared VaultStore and typed arguments, the JSON of their
// answers, and the readers of their argument records. Answers are written straight as compact JSON text with
// their members in the documented order; failures are the plain message string the front end shows.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/decode.hpp"
#include "json/write.hpp"
#include "masking/pipeline.hpp"
#include "masking/vault.hpp"

namespace corvanelle::masking {

// The answer's compact JSON text, or the failure message.
using CommandAnswer = std::expected<json::Text, std::string>;

[[nodiscard]] CommandAnswer mask_text(VaultStore& store, const std::string& text, std::optional<std::string> vault_id,
                        const std::vector<Promotion>& promote, std::uint64_t unmasked_attachments,
                        const std::vector<MentionSpan>& mentions);
[[nodiscard]] CommandAnswer unmask_text(VaultStore& store, const std::string& vault_id, const std::string& text);
// null for an unknown vault.
[[nodiscard]] CommandAnswer mask_vault_status(VaultStore& store, const std::string& vault_id);
[[nodiscard]] CommandAnswer mask_vault_close(VaultStore& store, const std::string& vault_id);
[[nodiscard]] CommandAnswer mask_lease_release(VaultStore& store, const std::string& vault_id,
                                               const std::string& lease_id);

// The answers' JSON text: compact, members in their documented order, strings with standard escaping (bytes
// that are not UTF-8 as U+FFFD). The text is reserved once, from the sizes of the outcome's strings.
std::string to_json_text(const MaskOutcome& outcome);
std::string to_json_text(const UnmaskOutcome& outcome);
std::string to_json_text(const VaultStatus& status);

// The carrier of mask_document's metadata header.
struct DocumentMeta {
  std::optional<std::string> vault_id;
  std::vector<MentionSpan> mentions;
  friend bool operator==(const DocumentMeta&, const DocumentMeta&) = default;
};

// Argument records, from an object with camelCase keys (other keys ignored) or from an array of the values in
// field order (all present, nothing extra). A kind is its wire name, or an object with that name as its single
// key and null as its value. The error is the reader's message ("missing field `start`", ...).
[[nodiscard]] std::expected<PiiKind, std::string> pii_kind_from_json(const nlohmann::json& v);
[[nodiscard]] std::expected<Promotion, std::string> promotion_from_json(const nlohmann::json& v);
[[nodiscard]] std::expected<MentionSpan, std::string> mention_span_from_json(const nlohmann::json& v);
[[nodiscard]] std::expected<DocumentMeta, std::string> document_meta_from_json(const nlohmann::json& v);
// An optional list (absent or null → empty) of either record.
[[nodiscard]] std::expected<std::vector<Promotion>, std::string> promotions_from_json(const nlohmann::json* v);
[[nodiscard]] std::expected<std::vector<MentionSpan>, std::string> mention_spans_from_json(
    const nlohmann::json* v);

}  // namespace corvanelle::masking

// The argument records as the json module's decoders read them (also straight from the call's JSON text, with
// duplicate keys refused).
namespace corvanelle::json {

template <>
struct Enum<masking::PiiKind> {
  static constexpr std::string_view name = "PiiKind";
  static constexpr std::array<std::pair<std::string_view, masking::PiiKind>, 15> values{{
      {"tckn", masking::PiiKind::Tckn},
      {"vkn", masking::PiiKind::Vkn},
      {"iban", masking::PiiKind::Iban},
      {"credit_card", masking::PiiKind::CreditCard},
      {"phone", masking::PiiKind::Phone},
      {"email", masking::PiiKind::Email},
      {"case_number", masking::PiiKind::CaseNumber},
      {"court", masking::PiiKind::Court},
      {"person", masking::PiiKind::Person},
      {"organization", masking::PiiKind::Organization},
      {"address", masking::PiiKind::Address},
      {"date_of_birth", masking::PiiKind::DateOfBirth},
      {"plate", masking::PiiKind::Plate},
      {"national_id", masking::PiiKind::NationalId},
      {"tax_number", masking::PiiKind::TaxNumber},
  }};
};

template <>
struct Record<masking::Promotion> {
  static constexpr std::string_view name = "Promotion";
  static constexpr auto fields =
      std::make_tuple(field("start", &masking::Promotion::start), field("end", &masking::Promotion::end),
                      field("kind", &masking::Promotion::kind));
};

template <>
struct Record<masking::MentionSpan> {
  static constexpr std::string_view name = "MentionSpan";
  static constexpr auto fields =
      std::make_tuple(field("start", &masking::MentionSpan::start), field("end", &masking::MentionSpan::end),
                      field("id", &masking::MentionSpan::id));
};

}  // namespace corvanelle::json
