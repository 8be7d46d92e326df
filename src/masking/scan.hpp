// Pattern scanning shared by the recognisers: successive non-overlapping, leftmost-first matches,
// with byte offsets into the whole text.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <type_traits>
#include <utility>

#include <re2/re2.h>

#include "runtime/utf8.hpp"
#include "unicode/unicode.hpp"

namespace corvanelle::masking {

inline constexpr int kMaxGroups = 4;

// One match: group 0 is the whole match, groups 1.. the capture groups of the pattern.
struct Match {
  std::string_view text;
  std::array<re2::StringPiece, kMaxGroups + 1> groups{};

  bool has(int g) const { return groups[g].data() != nullptr; }
  std::size_t start(int g) const { return static_cast<std::size_t>(groups[g].data() - text.data()); }
  std::size_t end(int g) const { return start(g) + groups[g].size(); }
  std::string_view group(int g) const { return {groups[g].data(), groups[g].size()}; }
};

// Calls f(match) for every match of `re` in `text`, from the left, with the first `ngroups` capture groups filled
// in (all of them, up to kMaxGroups, by default). Each search resumes where the
// match's value ends: capture group `value_group` when it took part (0 means the whole match),
// else the end of the whole match. Characters a match consumes after its value — a guard that
// stands for "a non-word character or the end of the text follows" — therefore stay available
// to the next match. When f returns a std::size_t, that offset is where the search resumes instead.
// An empty match moves the search on by one character.
template <class F>
void for_each_value(const re2::RE2& re, std::string_view text, int value_group, F&& f, int ngroups = -1) {
  if (ngroups < 0) ngroups = re.NumberOfCapturingGroups() < kMaxGroups ? re.NumberOfCapturingGroups() : kMaxGroups;
  const re2::StringPiece whole(text.data(), text.size());
  std::size_t pos = 0;
  while (pos <= text.size()) {
    Match m{text};
    if (!re.Match(whole, pos, text.size(), re2::RE2::UNANCHORED, m.groups.data(), ngroups + 1)) break;
    std::size_t next = m.end(0);
    if (value_group > 0 && value_group <= ngroups && m.has(value_group)) next = m.end(value_group);
    if constexpr (std::is_same_v<std::invoke_result_t<F&, const Match&>, std::size_t>) {
      next = f(static_cast<const Match&>(m));
    } else {
      f(static_cast<const Match&>(m));
    }
    if (next <= pos && m.end(0) <= pos) {
      // Empty match at the search position: step over one character.
      if (pos >= text.size()) break;
      ++pos;
      while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
      continue;
    }
    pos = next > pos ? next : m.end(0);
  }
}

// The character at byte `at` of valid UTF-8 (at < text.size()), ASCII read inline.
inline runtime::Utf8Decoded char_at(std::string_view text, std::size_t at) {
  const auto b = static_cast<unsigned char>(text[at]);
  if (b < 0x80) return {b, 1, true};
  return runtime::decode_utf8_at(text, at);
}

// for_each_value(re, text, 0, f), asking the engine for the whole match only: no group is filled in. Finding a
// match takes the automaton alone; extracting groups from a pattern holding Unicode classes costs far more, so
// the recognisers whose values follow from the whole match (below) scan this way.
template <class F>
void for_each_whole_match(const re2::RE2& re, std::string_view text, F&& f) {
  for_each_value(re, text, 0, std::forward<F>(f), 0);
}

// The end of the value of a match [start, end) of the street-address or legal-form pattern. Those values end in
// a word character or a full stop, and the pattern may close with a guard that consumes one more non-word
// character; a full stop there is always taken into the value (the value's own alternatives are tried first).
// So the value is the match less its last character when that is a non-word character other than a full stop.
inline std::size_t end_before_guard(std::string_view text, std::size_t start, std::size_t end) {
  if (end <= start) return end;
  const runtime::Utf8Decoded last = unicode::decode_before(text, end);
  return unicode::is_word(last.code_point) || last.code_point == U'.' ? end : end - last.length;
}

// The value of a match [start, end) of the phone, case-number and date-of-birth patterns: it runs from the
// match's first ASCII digit (or "+", for the phone, where `plus` is set) to its last ASCII digit. Around the value
// the patterns match only cue words, spaces, separators and guard characters that are neither digits nor "+".
inline std::pair<std::size_t, std::size_t> digit_value(std::string_view text, std::size_t start, std::size_t end,
                                                       bool plus) {
  auto digit = [&](std::size_t at) { return text[at] >= '0' && text[at] <= '9'; };
  std::size_t s = start;
  while (s < end && !digit(s) && !(plus && text[s] == '+')) ++s;
  std::size_t e = end;
  while (e > s && !digit(e - 1)) --e;
  return {s, e};
}

// for_each_value(re, text, 1, f) for a pattern written lead_guard() + "(" + body + ")" [+ trail_guard()], whose
// body begins and ends with a word character, without asking the engine for the group. The guards consume at
// most one non-word character each, and an empty guard stands only at an edge of the text, so the value is the
// whole match less its first character when that is not a word character, and less its last character when that
// is not one (only with a trail guard). Each match is found by the engine's automaton alone, which is cheaper
// than extracting a group from a pattern holding Unicode classes.
template <class F>
void for_each_guarded_value(const re2::RE2& re, std::string_view text, bool trail_guard, F&& f) {
  const re2::StringPiece whole(text.data(), text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    Match m{text};
    if (!re.Match(whole, pos, text.size(), re2::RE2::UNANCHORED, m.groups.data(), 1)) break;
    std::size_t s = m.start(0);
    std::size_t e = m.end(0);
    if (s < e) {
      const runtime::Utf8Decoded first = runtime::decode_utf8_at(text, s);
      if (!unicode::is_word(first.code_point)) s += first.length;
    }
    if (trail_guard && s < e) {
      const runtime::Utf8Decoded last = unicode::decode_before(text, e);
      if (!unicode::is_word(last.code_point)) e -= last.length;
    }
    m.groups[1] = re2::StringPiece(text.data() + s, e - s);
    f(static_cast<const Match&>(m));
    pos = e > pos ? e : m.end(0);
  }
}

}  // namespace corvanelle::masking
