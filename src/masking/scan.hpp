// Pattern scanning shared by the recognisers: successive non-overlapping, leftmost-first matches,
// with byte offsets into the whole text.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <type_traits>

#include <re2/re2.h>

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

// Calls f(match) for every match of `re` in `text`, from the left. Each search resumes where the
// match's value ends: capture group `value_group` when it took part (0 means the whole match),
// else the end of the whole match. Characters a match consumes after its value — a guard that
// stands for "a non-word character or the end of the text follows" — therefore stay available
// to the next match. When f returns a std::size_t, that offset is where the search resumes instead.
// An empty match moves the search on by one character.
template <class F>
void for_each_value(const re2::RE2& re, std::string_view text, int value_group, F&& f) {
  const int ngroups = re.NumberOfCapturingGroups() < kMaxGroups ? re.NumberOfCapturingGroups() : kMaxGroups;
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

}  // namespace corvanelle::masking
