// The mask pipeline: finds personal data in a text, replaces what it masks with placeholders recorded in a
// vault, refuses a result in which a strong finding survives, and restores placeholders on the way back.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "masking/kinds.hpp"
#include "masking/vault.hpp"

namespace corvanelle::masking {

inline constexpr std::size_t kMaxMaskTextBytes = 2097152;

// A span the user asks to mask.
struct Promotion {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  PiiKind kind = PiiKind::Person;
  friend bool operator==(const Promotion&, const Promotion&) = default;
};

// An at-mention the user wants left alone.
struct MentionSpan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string id;
  friend bool operator==(const MentionSpan&, const MentionSpan&) = default;
};

struct MaskedItem {
  std::string original;
  std::string placeholder;
  std::string_view detector;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  Certainty certainty = Certainty::Weak;
  PiiKind kind = PiiKind::Tckn;
};

struct ReportedDetection {
  std::string text;
  std::string_view reason;  // a text with static storage
  std::string_view detector;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  Certainty certainty = Certainty::Weak;
  PiiKind kind = PiiKind::Tckn;
};

struct ExcludedMention {
  std::string text;
  std::string id;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

struct MaskReceipt {
  static constexpr std::string_view detector = "tr-det-1";
  static constexpr std::string_view locale = "tr";
  std::map<std::string, std::uint64_t> counts;  // placeholder label → masked occurrences, ascending byte order
  std::uint64_t candidates = 0;
  std::uint64_t promoted = 0;
  std::uint64_t unmasked_attachments = 0;
};

struct MaskOutcome {
  std::string text;
  std::string vault_id;
  std::vector<MaskedItem> masked;
  std::vector<ReportedDetection> candidates;
  std::vector<ReportedDetection> residual;
  bool clean = true;
  MaskReceipt receipt;
  std::vector<ExcludedMention> excluded_mentions;
  std::optional<std::string> lease_id;
};

struct SessionEnded {
  std::string vault_id;  // not shown in the message
};
struct SelectionMismatch {};
using MaskSessionError = std::variant<SessionEnded, SelectionMismatch>;
std::string message(const MaskSessionError& e);

// The detector the pipeline runs on the input (every finding) and again on the masked output (where only findings
// of certainty strong and above count, so it may leave out the others); injectable for tests.
using Detector = std::function<std::vector<Detection>(std::string_view text, Findings findings)>;

// Nothing when the text fits (at most 2,097,152 bytes), else the user-facing refusal.
std::optional<std::string> check_text_size(std::size_t length);

// Keeps, by priority (longer, more certain, Turkish kind, cued, earlier), the detections that overlap none kept
// before them; answers them in start order.
std::vector<Detection> resolve_overlaps(std::vector<Detection> detections);
// Shorter mentions (a surname alone, ...) of the persons and organisations already found, in text order.
std::vector<Detection> find_person_aliases(std::string_view text, std::span<const Detection> detections);
// Joins neighbouring detections of one kind and identity separated only by white space.
std::vector<Detection> merge_adjacent_detections(std::string_view text, std::vector<Detection> detections);

// Masks `text` into the given vault (a new one when none is given). Every failure is one plain message.
[[nodiscard]] std::expected<MaskOutcome, std::string> mask_core(VaultStore& store, std::optional<std::string> vault_id,
                                                                std::string_view text, std::span<const Promotion> promote,
                                                                std::uint64_t unmasked_attachments,
                                                                std::span<const MentionSpan> mentions,
                                                                const Detector& detect);
// The same with the Turkish detector pipeline.
[[nodiscard]] std::expected<MaskOutcome, std::string> mask_core(VaultStore& store, std::optional<std::string> vault_id,
                                                                std::string_view text, std::span<const Promotion> promote,
                                                                std::uint64_t unmasked_attachments,
                                                                std::span<const MentionSpan> mentions);

struct UnmaskOutcome {
  std::string text;
  std::vector<std::string> unresolved;  // first-seen order, each once
  std::uint64_t restored = 0;
};
// Restores the vault's placeholders in `text`; SessionEnded when the vault does not exist. Counts as use.
[[nodiscard]] std::expected<UnmaskOutcome, MaskSessionError> unmask_placeholders(VaultStore& store,
                                                                                 const std::string& vault_id,
                                                                                 std::string_view text);

}  // namespace corvanelle::masking
