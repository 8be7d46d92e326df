#include "masking/pipeline.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>
#include <set>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "masking/detect.hpp"
#include "masking/person.hpp"
#include "unicode/unicode.hpp"

namespace corvanelle::masking {
namespace {

constexpr std::string_view kSessionEndedMessage =
    "the masking session for this document has ended, so names cannot be restored";
constexpr std::string_view kSelectionMismatchMessage =
    "that selection does not match the text being masked, so nothing was changed";

bool overlaps(std::uint64_t s1, std::uint64_t e1, std::uint64_t s2, std::uint64_t e2) { return s1 < e2 && s2 < e1; }

// A set of spans, answering "does [s, e) overlap any of them" in logarithmic time. The spans are kept as their
// union with strictly overlapping members merged, so the pieces never overlap one another; the only candidate
// piece for a query is then the one with the greatest (start, end) whose start lies before the query's end.
class SpanIndex {
 public:
  template <class Range, class Proj>
  SpanIndex(const Range& items, Proj proj) {
    for (const auto& it : items) pieces_.push_back(proj(it));
    std::sort(pieces_.begin(), pieces_.end());
    std::vector<std::pair<std::uint64_t, std::uint64_t>> merged;
    for (const auto& p : pieces_) {
      if (!merged.empty() && p.first < merged.back().second) {
        merged.back().second = std::max(merged.back().second, p.second);
      } else {
        merged.push_back(p);
      }
    }
    pieces_ = std::move(merged);
  }
  bool overlaps_any(std::uint64_t s, std::uint64_t e) const {
    auto it = std::lower_bound(pieces_.begin(), pieces_.end(), std::pair<std::uint64_t, std::uint64_t>{e, 0});
    if (it == pieces_.begin()) return false;
    --it;
    return overlaps(it->first, it->second, s, e);
  }

 private:
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces_;
};

auto detection_span = [](const Detection& d) { return std::pair{d.start, d.end}; };

const std::string& identity_key(const Detection& d) { return d.canonical ? *d.canonical : d.text; }

bool is_turkish_kind(PiiKind k) { return k != PiiKind::NationalId && k != PiiKind::TaxNumber; }

bool valid_selection(std::string_view text, std::uint64_t start, std::uint64_t end) {
  return start < end && end <= text.size() && runtime::is_char_boundary(text, start) &&
         runtime::is_char_boundary(text, end);
}

template <class T>
void remove_overlapping(std::vector<T>& list, const SpanIndex& index) {
  std::erase_if(list, [&](const T& d) { return index.overlaps_any(d.start, d.end); });
}

// [s, e) of `text` less the characters that are not letters or digits at both ends.
std::pair<std::size_t, std::size_t> trim_to_alphanumeric(std::string_view text, std::size_t s, std::size_t e) {
  while (s < e) {
    const runtime::Utf8Decoded d = runtime::decode_utf8_at(text, s);
    if (unicode::is_alphanumeric(d.code_point)) break;
    s += d.length;
  }
  while (e > s) {
    const runtime::Utf8Decoded d = unicode::decode_before(text, e);
    if (unicode::is_alphanumeric(d.code_point)) break;
    e -= d.length;
  }
  return {s, e};
}

// The parts of [d.start, d.end) that no span of `kept` (sorted by start, pairwise disjoint) covers, each trimmed of
// the characters that are not letters or digits at both ends (a full stop, a line break, a separator stay in the
// text); a part without a letter or digit is left out.
std::vector<std::pair<std::uint64_t, std::uint64_t>> uncovered_parts(
    std::string_view text, const Detection& d, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& kept) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> parts;
  auto add = [&](std::uint64_t from, std::uint64_t to) {
    const auto [s, e] = trim_to_alphanumeric(text, from, to);
    if (s < e) parts.emplace_back(s, e);
  };
  // Kept spans are disjoint and sorted by start, so their ends are sorted too: the first that can reach into d is
  // the first ending after d's start.
  auto it = std::upper_bound(kept.begin(), kept.end(), d.start,
                             [](std::uint64_t at, const auto& k) { return at < k.second; });
  std::uint64_t cursor = d.start;
  for (; it != kept.end() && it->first < d.end; ++it) {
    if (it->first > cursor) add(cursor, it->first);
    cursor = std::max(cursor, it->second);
  }
  if (cursor < d.end) add(cursor, d.end);
  return parts;
}

// Whether the spans are in start order, none empty and none reaching into the next.
bool all_apart(const std::vector<Detection>& ds) {
  for (std::size_t k = 0; k < ds.size(); ++k)
    if (ds[k].start >= ds[k].end || (k + 1 < ds.size() && ds[k].end > ds[k + 1].start)) return false;
  return true;
}

// What resolve_overlaps decides, as indices into its input: the kept detections in their output order (by start,
// then by priority) and the dropped ones in input order.
struct Resolution {
  std::vector<std::size_t> kept;
  std::vector<std::size_t> dropped;
};

// The priority order is one sort of compact keys; the overlap test asks a prefix maximum: a detection [s, e)
// overlaps a kept one exactly when some kept detection starting before e ends after s, that is when the greatest
// end among the kept detections starting before e exceeds s. A Fenwick tree over the distinct starts answers that
// and takes each kept end in logarithmic time, so the whole resolution is n log n.
Resolution resolve_indices(const std::vector<Detection>& ds) {
  const std::size_t n = ds.size();
  // Spans in start order of which no two overlap (and none is empty) are all kept, in the order given.
  if (all_apart(ds)) {
    Resolution r;
    r.kept.resize(n);
    for (std::size_t i = 0; i < n; ++i) r.kept[i] = i;
    return r;
  }
  // Each detection's start as a rank among the distinct starts, and its end as the number of distinct starts
  // below it: one sort of both, ends before starts of the same value.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> points;  // (offset, is start << 63 | index)
  points.reserve(2 * n);
  constexpr std::uint64_t kStart = std::uint64_t{1} << 63;
  for (std::size_t i = 0; i < n; ++i) {
    points.emplace_back(ds[i].end, i);
    points.emplace_back(ds[i].start, kStart | i);
  }
  std::sort(points.begin(), points.end());
  std::vector<std::size_t> start_rank(n), starts_below_end(n);
  std::size_t distinct = 0;
  for (std::size_t k = 0; k < points.size(); ++k) {
    const auto [offset, tag] = points[k];
    const std::size_t i = tag & ~kStart;
    if (tag & kStart) {
      if (k == 0 || !(points[k - 1].second & kStart) || points[k - 1].first != offset) ++distinct;
      start_rank[i] = distinct - 1;
    } else {
      starts_below_end[i] = distinct;
    }
  }
  points = {};

  struct Ranked {
    std::uint64_t length;
    std::uint64_t start;
    std::uint64_t end;
    std::size_t index;
    std::uint8_t rank;  // certainty, then a Turkish kind, then cued: greater first
  };
  std::vector<Ranked> order;
  order.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Detection& d = ds[i];
    const auto rank = static_cast<std::uint8_t>(static_cast<unsigned>(d.certainty) << 2 |
                                                static_cast<unsigned>(is_turkish_kind(d.kind)) << 1 |
                                                static_cast<unsigned>(d.cued));
    order.push_back({d.end - d.start, d.start, d.end, i, rank});
  }
  std::sort(order.begin(), order.end(), [](const Ranked& a, const Ranked& b) {
    if (a.length != b.length) return a.length > b.length;
    if (a.rank != b.rank) return a.rank > b.rank;
    if (a.start != b.start) return a.start < b.start;
    return a.index < b.index;  // equal in every key: input order
  });

  std::vector<std::uint64_t> greatest_end(distinct + 1, 0);  // Fenwick tree over the start ranks, 1-based
  std::vector<char> kept_flag(n, 0);
  std::vector<std::pair<std::uint64_t, std::size_t>> kept;  // (start, priority position)
  for (std::size_t p = 0; p < n; ++p) {
    const Ranked& d = order[p];
    std::uint64_t reach = 0;  // the greatest end among kept detections starting before d's end
    for (std::size_t c = starts_below_end[d.index]; c > 0; c &= c - 1) reach = std::max(reach, greatest_end[c]);
    if (reach > d.start) continue;
    for (std::size_t c = start_rank[d.index] + 1; c <= distinct; c += c & (~c + 1))
      greatest_end[c] = std::max(greatest_end[c], d.end);
    kept_flag[d.index] = 1;
    kept.emplace_back(d.start, p);
  }
  std::sort(kept.begin(), kept.end());

  Resolution r;
  r.kept.reserve(kept.size());
  for (const auto& [start, p] : kept) r.kept.push_back(order[p].index);
  for (std::size_t i = 0; i < n; ++i)
    if (!kept_flag[i]) r.dropped.push_back(i);
  return r;
}

std::vector<Detection> take(std::vector<Detection>& ds, const std::vector<std::size_t>& indices) {
  std::vector<Detection> out;
  out.reserve(indices.size());
  for (std::size_t i : indices) out.push_back(std::move(ds[i]));
  return out;
}

auto by_start = [](const Detection& a, const Detection& b) { return a.start < b.start; };

// Two lists in start order as one, moved; at equal starts the first list's detection comes first.
std::vector<Detection> merged_by_start(std::vector<Detection> a, std::vector<Detection> b) {
  std::vector<Detection> out;
  out.reserve(a.size() + b.size());
  std::merge(std::make_move_iterator(a.begin()), std::make_move_iterator(a.end()), std::make_move_iterator(b.begin()),
             std::make_move_iterator(b.end()), std::back_inserter(out), by_start);
  return out;
}

// `resolve_overlaps`, and then the parts of the detections it dropped that no kept span covers are masked too, as
// detections of their own (same kind, reason and certainty). A finding that loses to a longer one reaching into
// it would otherwise leave its head in the text: an address whose flat number and the full stop after it start
// the court name on the next line, a card whose last digits and full stop a court name took as an ordinal.
// Spans the user promoted are not cut up: a promotion that loses, loses whole.
std::vector<Detection> resolve_keeping_uncovered(std::string_view text, std::vector<Detection> list) {
  Resolution r = resolve_indices(list);
  std::vector<Detection> kept = take(list, r.kept);
  std::vector<Detection> pending = take(list, r.dropped);
  while (!pending.empty()) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
    spans.reserve(kept.size());
    for (const auto& k : kept) spans.emplace_back(k.start, k.end);
    std::vector<Detection> parts;
    for (const auto& d : pending) {
      if (d.certainty == Certainty::Human) continue;
      for (auto [s, e] : uncovered_parts(text, d, spans)) {
        if (s == d.start && e == d.end) continue;  // kept as it is (or an equal span was)
        Detection p = d;
        p.canonical.reset();
        p.text = std::string(text.substr(s, e - s));
        p.start = s;
        p.end = e;
        parts.push_back(std::move(p));
      }
    }
    if (parts.empty()) break;
    // The parts overlap no kept span; among themselves they are resolved the same way, and what a losing part
    // still leaves uncovered is taken up in the next round (each round's parts are shorter than their origins).
    r = resolve_indices(parts);
    std::vector<Detection> settled = take(parts, r.kept);
    pending = take(parts, r.dropped);
    kept = merged_by_start(std::move(kept), std::move(settled));
  }
  return kept;
}

// The strong list's treatment, used at step 5 and again after promotions.
std::vector<Detection> settle_masked(std::string_view text, std::vector<Detection> list) {
  list = resolve_keeping_uncovered(text, std::move(list));
  auto aliases = find_person_aliases(text, list);
  // The aliases overlap no kept detection and no other alias, so the resolution keeps them all, in start order;
  // should that not hold, it resolves the list with the aliases after it.
  bool apart = all_apart(list) && all_apart(aliases);
  for (std::size_t i = 0, j = 0; apart && i < list.size() && j < aliases.size();) {
    const Detection& a = list[i];
    const Detection& b = aliases[j];
    apart = a.start < b.start ? a.end <= b.start : b.end <= a.start;
    (a.start < b.start ? i : j) += 1;
  }
  if (apart) {
    list = merged_by_start(std::move(list), std::move(aliases));
  } else {
    list.insert(list.end(), std::make_move_iterator(aliases.begin()), std::make_move_iterator(aliases.end()));
    list = resolve_overlaps(std::move(list));
  }
  return merge_adjacent_detections(text, std::move(list));
}

// "[{}_{}]" with the kind's label and the number.
std::string placeholder_text(PiiKind kind, std::uint64_t n) {
  const std::string_view label = kind_label(kind);
  char digits[20];
  const auto r = std::to_chars(std::begin(digits), std::end(digits), n);
  std::string p;
  p.reserve(label.size() + static_cast<std::size_t>(r.ptr - digits) + 3);
  p.push_back('[');
  p.append(label);
  p.push_back('_');
  p.append(digits, r.ptr);
  p.push_back(']');
  return p;
}

// "looks like a {} but nothing confirmed it, so it was left in the text" for each kind, written once.
std::string_view candidate_reason(PiiKind kind) {
  static const std::array<std::string, kPiiKindCount> reasons = [] {
    std::array<std::string, kPiiKindCount> r;
    for (std::size_t k = 0; k < kPiiKindCount; ++k)
      r[k] = fmt::format("looks like a {} but nothing confirmed it, so it was left in the text",
                         kind_display_name(static_cast<PiiKind>(k)));
    return r;
  }();
  return reasons[static_cast<std::size_t>(kind)];
}

const re2::RE2& placeholder_regex() {
  // Up to 20 digits: every number a 64-bit placeholder counter can produce.
  static const re2::RE2 re(R"(\[([A-Za-z]{2,12})_([0-9]{1,20})\])");
  return re;
}

}  // namespace

std::string message(const MaskSessionError& e) {
  return std::string(std::holds_alternative<SessionEnded>(e) ? kSessionEndedMessage : kSelectionMismatchMessage);
}

std::optional<std::string> check_text_size(std::size_t length) {
  if (length <= kMaxMaskTextBytes) return std::nullopt;
  return fmt::format(
      "that text is {} KB; masking handles up to {} KB at a time — split it and mask each part into the same "
      "session",
      length / 1024, kMaxMaskTextBytes / 1024);
}

std::vector<Detection> resolve_overlaps(std::vector<Detection> detections) {
  return take(detections, resolve_indices(detections).kept);
}

std::vector<Detection> find_person_aliases(std::string_view text, std::span<const Detection> detections) {
  struct Entry {
    std::string canonical;
    PiiKind kind;
  };
  std::unordered_map<std::string, Entry> table;
  for (const auto& d : detections) {
    if (d.kind != PiiKind::Person && d.kind != PiiKind::Organization) continue;
    const std::string& canonical = identity_key(d);
    // The words between runs of white space, trimmed of what is not a letter or digit at both ends.
    for (const Word& w : split_words_with_offsets(d.text, 0)) {
      const auto [s, e] = trim_to_alphanumeric(d.text, w.start, w.end);
      const std::string_view word = std::string_view(d.text).substr(s, e - s);
      std::size_t chars = 0;
      for (char c : word)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && ++chars == 3) break;
      if (chars < 3) continue;
      std::string key = turkish_lowercase(word);
      if (is_folded_stop_word(key) || table.contains(key)) continue;  // the first detection wins
      table.emplace(std::move(key), Entry{canonical, d.kind});
    }
  }
  std::vector<Detection> aliases;
  if (table.empty()) return aliases;
  const SpanIndex index(detections, detection_span);
  // CAPITALISED_WORD_PATTERN's matches, read off the character tables.
  for_each_capitalised_word(text, [&](std::size_t start, std::size_t end) {
    if (index.overlaps_any(start, end)) return;
    const std::string_view word = text.substr(start, end - start);
    auto it = table.find(turkish_lowercase(word));
    if (it == table.end()) return;
    Detection a;
    a.text = std::string(word);
    a.canonical = it->second.canonical;
    a.detector = "person-alias";
    a.start = start;
    a.end = end;
    a.cued = false;
    a.certainty = Certainty::Heuristic;
    a.kind = it->second.kind;
    aliases.push_back(std::move(a));
  });
  return aliases;
}

std::vector<Detection> merge_adjacent_detections(std::string_view text, std::vector<Detection> detections) {
  std::vector<Detection> out;
  // A kept detection with a canonical name is compared by that name, so its text can be rebuilt once when its
  // run of merges ends instead of at every merge (which would copy a long run over and over).
  bool text_pending = false;
  auto settle_text = [&] {
    if (text_pending) out.back().text = std::string(text.substr(out.back().start, out.back().end - out.back().start));
    text_pending = false;
  };
  for (auto& d : detections) {
    if (!out.empty()) {
      Detection& kept = out.back();
      const bool joinable = kept.kind == d.kind && identity_key(kept) == identity_key(d) && d.start >= kept.end &&
                            d.start <= text.size() &&
                            unicode::is_all_white_space(text.substr(kept.end, d.start - kept.end));
      if (joinable) {
        kept.end = d.end;
        kept.certainty = std::max(kept.certainty, d.certainty);
        text_pending = true;
        if (!kept.canonical) settle_text();
        continue;
      }
    }
    settle_text();
    out.push_back(std::move(d));
  }
  if (!out.empty()) settle_text();
  return out;
}

std::expected<MaskOutcome, std::string> mask_core(VaultStore& store, std::optional<std::string> vault_id,
                                                  std::string_view text, std::span<const Promotion> promote,
                                                  std::uint64_t unmasked_attachments,
                                                  std::span<const MentionSpan> mentions, const Detector& detect) {
  // 1. Size.
  if (auto refusal = check_text_size(text.size())) return std::unexpected(*refusal);
  // 2. A new vault when none was given.
  if (!vault_id) {
    sweep_vault(store);
    vault_id = create_vault(store);
  }
  // 3. The lease.
  sweep_vault(store);
  std::optional<std::string> lease_id = take_lease(store, *vault_id);
  if (!lease_id) return std::unexpected(message(SessionEnded{*vault_id}));
  auto fail_released = [&](std::string msg) -> std::unexpected<std::string> {
    release_lease(store, *vault_id, *lease_id);
    return std::unexpected(std::move(msg));
  };

  // 4. Detection, split by certainty. What the check of step 11 would find in this very text is noted on the way.
  std::vector<Detection> strong, weak;
  std::vector<ReportedDetection> residual_if_unchanged;
  for (auto& d : detect(text, Findings::All)) {
    if (d.certainty >= Certainty::Strong)
      residual_if_unchanged.push_back({{}, {}, d.detector, d.start, d.end, d.certainty, d.kind});
    (d.certainty == Certainty::Weak ? weak : strong).push_back(std::move(d));
  }
  // 5. What gets masked.
  std::vector<Detection> masked_list = settle_masked(text, std::move(strong));
  // 6. Candidates: weak findings clear of everything masked.
  std::vector<Detection> candidate_list = resolve_overlaps(std::move(weak));
  remove_overlapping(candidate_list, SpanIndex(masked_list, detection_span));

  MaskOutcome outcome;
  // 7. Mentions are left alone.
  for (const auto& m : mentions)
    if (!valid_selection(text, m.start, m.end)) return fail_released(message(SelectionMismatch{}));
  for (const auto& m : mentions)
    outcome.excluded_mentions.push_back({std::string(text.substr(m.start, m.end - m.start)), m.id, m.start, m.end});
  if (!mentions.empty()) {
    const SpanIndex mention_index(mentions, [](const MentionSpan& m) { return std::pair{m.start, m.end}; });
    remove_overlapping(masked_list, mention_index);
    remove_overlapping(candidate_list, mention_index);
  }
  // 8. Promotions are masked whatever was found.
  for (const auto& p : promote)
    if (!valid_selection(text, p.start, p.end)) return fail_released(message(SelectionMismatch{}));
  if (!promote.empty()) {
    for (const auto& p : promote) {
      Detection d;
      d.text = std::string(text.substr(p.start, p.end - p.start));
      d.detector = "human-promoted";
      d.start = p.start;
      d.end = p.end;
      d.certainty = Certainty::Human;
      d.kind = p.kind;
      masked_list.push_back(std::move(d));
    }
    masked_list = settle_masked(text, std::move(masked_list));
    // Aliases found in this second pass must not reach into a mention either; only what the user promoted
    // (or what absorbed a promotion) may.
    if (!mentions.empty()) {
      const SpanIndex mention_index(mentions, [](const MentionSpan& m) { return std::pair{m.start, m.end}; });
      std::erase_if(masked_list, [&](const Detection& d) {
        return d.certainty != Certainty::Human && mention_index.overlaps_any(d.start, d.end);
      });
    }
    remove_overlapping(candidate_list, SpanIndex(masked_list, detection_span));
  }

  // 9. Placeholders, under the store lock.
  sweep_vault(store);
  {
    std::unique_lock lock(store.mutex);
    auto it = store.vaults.find(*vault_id);
    if (it == store.vaults.end()) {
      lock.unlock();
      return fail_released(message(SessionEnded{*vault_id}));
    }
    VaultEntry& vault = it->second;
    vault.last_used = store.now();
    std::string out;
    out.reserve(text.size());
    outcome.masked.reserve(masked_list.size());
    vault.placeholders.reserve(vault.placeholders.size() + masked_list.size());
    vault.originals.reserve(vault.originals.size() + masked_list.size());
    std::uint64_t cursor = 0;
    for (auto& d : masked_list) {
      out.append(text.substr(cursor, d.start - cursor));
      const std::string& identity = identity_key(d);
      auto [found, fresh] = vault.placeholders.try_emplace(PlaceholderKey{d.kind, turkish_lowercase(identity)});
      if (fresh) {
        const std::uint64_t n = store.placeholder_counter->fetch_add(1) + 1;
        found->second = placeholder_text(d.kind, n);
        vault.originals.emplace(found->second, identity);
      }
      std::string placeholder = found->second;
      out.append(placeholder);
      outcome.masked.push_back({std::move(d.text), std::move(placeholder), d.detector, d.start, d.end, d.certainty,
                                d.kind});
      cursor = d.end;
    }
    out.append(text.substr(cursor));
    outcome.text = std::move(out);
  }

  // 10. Candidates as reported.
  outcome.candidates.reserve(candidate_list.size());
  for (auto& c : candidate_list)
    outcome.candidates.push_back({std::move(c.text), candidate_reason(c.kind), c.detector, c.start, c.end, c.certainty, c.kind});
  // 11. Residual check on the output. Where nothing was masked the output is the input, whose findings are known.
  if (masked_list.empty()) {
    for (auto& r : residual_if_unchanged) r.text = std::string(text.substr(r.start, r.end - r.start));
    outcome.residual = std::move(residual_if_unchanged);
  } else {
    for (auto& d : detect(outcome.text, Findings::StrongAndAbove)) {
      if (d.certainty >= Certainty::Strong)
        outcome.residual.push_back({std::move(d.text), {}, d.detector, d.start, d.end, d.certainty, d.kind});
    }
  }
  // 12. Receipt.
  for (const auto& item : outcome.masked) {
    ++outcome.receipt.counts[std::string(kind_label(item.kind))];
    if (item.certainty == Certainty::Human) ++outcome.receipt.promoted;
  }
  outcome.receipt.candidates = outcome.candidates.size();
  outcome.receipt.unmasked_attachments = unmasked_attachments;
  outcome.clean = outcome.residual.empty();
  // 13. Nothing leaves while a strong finding survives.
  if (!outcome.residual.empty()) {
    std::set<std::string_view> labels;
    for (const auto& r : outcome.residual) labels.insert(kind_label(r.kind));
    std::string joined;
    for (auto l : labels) {
      if (!joined.empty()) joined += ", ";
      joined += l;
    }
    return fail_released(fmt::format(
        "masking did not fully succeed — {} was still detectable in the masked text, \t\t so nothing was sent. "
        "Please report this document's shape to Corvanelle.",
        joined));
  }
  // 14.
  outcome.vault_id = *vault_id;
  outcome.lease_id = std::move(lease_id);
  return outcome;
}

std::expected<MaskOutcome, std::string> mask_core(VaultStore& store, std::optional<std::string> vault_id,
                                                  std::string_view text, std::span<const Promotion> promote,
                                                  std::uint64_t unmasked_attachments,
                                                  std::span<const MentionSpan> mentions) {
  static const Detector turkish = [](std::string_view t, Findings findings) { return detect_turkish(t, findings); };
  return mask_core(store, std::move(vault_id), text, promote, unmasked_attachments, mentions, turkish);
}

std::expected<UnmaskOutcome, MaskSessionError> unmask_placeholders(VaultStore& store, const std::string& vault_id,
                                                                   std::string_view text) {
  static constexpr std::string_view kLabels[] = {"TCKN", "VKN",   "IBAN",  "KART",        "TELEFON",
                                                 "EPOSTA", "ESAS", "MAHKEME", "KISI",     "KURUM",
                                                 "ADRES", "DOGUMTARIHI", "PLAKA", "NATIONALID", "TAXNO"};
  sweep_vault(store);
  std::lock_guard lock(store.mutex);
  auto it = store.vaults.find(vault_id);
  if (it == store.vaults.end()) return std::unexpected(SessionEnded{vault_id});
  VaultEntry& vault = it->second;
  vault.last_used = store.now();

  UnmaskOutcome result;
  std::set<std::string> listed;
  const re2::RE2& re = placeholder_regex();
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece groups[3];
  std::size_t cursor = 0, pos = 0;
  while (pos < text.size() && re.Match(input, pos, text.size(), re2::RE2::UNANCHORED, groups, 3)) {
    const auto start = static_cast<std::size_t>(groups[0].data() - text.data());
    const std::size_t end = start + groups[0].size();
    pos = end;
    std::string label(groups[1].data(), groups[1].size());
    for (char& c : label)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (std::find(std::begin(kLabels), std::end(kLabels), label) == std::end(kLabels)) continue;
    std::string key = fmt::format("[{}_{}]", label, std::string_view(groups[2].data(), groups[2].size()));
    result.text.append(text.substr(cursor, start - cursor));
    cursor = end;
    if (auto found = vault.originals.find(key); found != vault.originals.end()) {
      result.text.append(found->second);
      ++result.restored;
    } else {
      result.text.append(text.substr(start, end - start));
      if (listed.insert(key).second) result.unresolved.push_back(std::move(key));
    }
  }
  result.text.append(text.substr(cursor));
  return result;
}

}  // namespace corvanelle::masking
