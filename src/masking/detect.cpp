#include "masking/detect.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>

#include <re2/re2.h>
#include <re2/set.h>

#include "masking/person.hpp"
#include "masking/scan.hpp"
#include "masking/text_patterns.hpp"
#include "masking/turkish.hpp"
#include "unicode/unicode.hpp"

namespace corvanelle::masking {

struct DigitPrefilter {
  explicit DigitPrefilter(const re2::RE2::Options& options) : set(options, re2::RE2::UNANCHORED) {}
  re2::RE2::Set set;
  std::size_t size = 0;
};

std::shared_ptr<const DigitPrefilter> make_digit_prefilter(const std::vector<std::string>& patterns) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(std::int64_t{64} << 20);
  auto p = std::make_shared<DigitPrefilter>(options);
  for (const auto& t : patterns) {
    // The patterns are the registry's constants, already compiled once on their own.
    if (p->set.Add(t, nullptr) < 0) std::abort();
  }
  if (!p->set.Compile()) std::abort();
  p->size = patterns.size();
  return p;
}

namespace {

using Window = std::pair<std::size_t, std::size_t>;

// Whether the character at `pos` is a decimal digit as the engine's \p{Nd} sees it. Non-ASCII characters that are
// not letters are asked of the engine itself (once per distinct character and call), so the answer follows the
// engine's own tables.
class DigitTest {
 public:
  bool at(std::string_view text, std::size_t pos, std::size_t& len) {
    const runtime::Utf8Decoded d = char_at(text, pos);
    len = d.length;
    if (d.code_point < 0x80) return d.code_point >= '0' && d.code_point <= '9';
    if (unicode::is_alphabetic(d.code_point)) return false;
    auto [it, fresh] = known_.try_emplace(d.code_point, false);
    if (fresh) {
      static const re2::RE2 digit("\\p{Nd}");
      it->second = re2::RE2::FullMatch(re2::StringPiece(text.data() + pos, len), digit);
    }
    return it->second;
  }

 private:
  std::unordered_map<char32_t, bool> known_;
};

// The stretches of text within which every match of a pattern of the given digit reach lies: each digit (at the
// offsets given) with `reach` bytes on either side, overlapping or touching stretches joined. A match of such a
// pattern lies whole in one stretch, since each of its bytes is within reach of one of its digits.
std::vector<Window> digit_windows(std::size_t size, const std::vector<Window>& digits, std::size_t reach) {
  std::vector<Window> windows;
  for (const auto& [pos, end] : digits) {
    const std::size_t from = pos > reach ? pos - reach : 0;
    const std::size_t to = std::min(size, end + reach);
    if (!windows.empty() && from <= windows.back().second) {
      windows.back().second = std::max(windows.back().second, to);
    } else {
      windows.emplace_back(from, to);
    }
  }
  return windows;
}

// The runs of decimal digits of the text, as [start, end) byte offsets.
std::vector<Window> digit_runs(std::string_view text) {
  std::vector<Window> runs;
  DigitTest digit;
  std::size_t len = 0;
  for (std::size_t pos = 0; pos < text.size(); pos += len) {
    if (!digit.at(text, pos, len)) continue;
    if (!runs.empty() && runs.back().second == pos) {
      runs.back().second = pos + len;
    } else {
      runs.emplace_back(pos, pos + len);
    }
  }
  return runs;
}

// The windows of each digit reach in use, and what each prefilter says of them, made on first need during one
// detection run.
struct DigitWindows {
  std::string_view text;
  std::optional<std::vector<Window>> runs;
  std::vector<std::pair<std::size_t, std::vector<Window>>> by_reach;
  // Per prefilter: for window w and pattern i, whether the pattern can match in the window (at w * size + i).
  std::vector<std::pair<const DigitPrefilter*, std::vector<std::uint8_t>>> by_prefilter{};

  const std::vector<Window>& for_reach(std::size_t reach) {
    for (const auto& [r, w] : by_reach)
      if (r == reach) return w;
    if (!runs) runs = digit_runs(text);
    by_reach.emplace_back(reach, digit_windows(text.size(), *runs, reach));
    return by_reach.back().second;
  }

  // The prefilter is asked about each window with one byte more on either side, so that the assertions at the
  // window's edges (a word boundary, the ends of the text) read the same neighbours as in the whole text; a match
  // inside the window is then a match inside that piece. A piece that the set cannot judge (its automaton out of
  // memory) lets every pattern through.
  const std::vector<std::uint8_t>& candidates(const DigitPrefilter& p, const std::vector<Window>& windows) {
    for (const auto& [q, c] : by_prefilter)
      if (q == &p) return c;
    std::vector<std::uint8_t> c(windows.size() * p.size, 0);
    std::vector<int> hits;
    for (std::size_t w = 0; w < windows.size(); ++w) {
      const std::size_t from = windows[w].first > 0 ? windows[w].first - 1 : 0;
      const std::size_t to = std::min(text.size(), windows[w].second + 1);
      hits.clear();
      re2::RE2::Set::ErrorInfo error{re2::RE2::Set::kNoError};
      if (p.set.Match(re2::StringPiece(text.data() + from, to - from), &hits, &error)) {
        for (int h : hits) c[w * p.size + static_cast<std::size_t>(h)] = 1;
      } else if (error.kind != re2::RE2::Set::kNoError) {
        std::fill_n(c.begin() + static_cast<std::ptrdiff_t>(w * p.size), p.size, std::uint8_t{1});
      }
    }
    by_prefilter.emplace_back(&p, std::move(c));
    return by_prefilter.back().second;
  }
};

// Calls f(match) for the successive leftmost-first matches of a digit-bound pattern, searching only the windows
// (and of them only those that `allowed` admits: window w when allowed[w * stride] is set, when given). The engine
// sees the whole text around each window, so word boundaries and anchors read the real neighbours.
template <class F>
void for_each_windowed_match(const re2::RE2& re, std::string_view text, const std::vector<Window>& windows,
                             const std::uint8_t* allowed, std::size_t stride, F&& f) {
  const re2::StringPiece whole(text.data(), text.size());
  for (std::size_t w = 0; w < windows.size(); ++w) {
    if (allowed != nullptr && !allowed[w * stride]) continue;
    const auto [from, to] = windows[w];
    std::size_t pos = from;
    Match m{text};
    while (pos < to && re.Match(whole, pos, to, re2::RE2::UNANCHORED, m.groups.data(), 1)) {
      f(static_cast<const Match&>(m));
      // A match holds a digit, so it is never empty.
      pos = m.end(0) > pos ? m.end(0) : pos + 1;
      m = Match{text};
    }
  }
}

// Grades every match of one country recogniser: the cue test, then the fallback check, then the
// validator, then the cue alone.
void grade_country_matches(const CountryRecognizer& r, const FoldedCues& cues, std::string_view text,
                           std::int64_t today_days, Findings findings, DigitWindows& windows,
                           std::vector<Detection>& out) {
  if (!r.pattern || !r.pattern->ok()) return;
  auto grade = [&](const Match& m) {
    const std::size_t s = m.start(0);
    const std::size_t e = m.end(0);
    const std::string_view matched = m.group(0);
    const bool cued = cue_within_window(text, s, e, cues);
    Certainty certainty;
    if (r.fallback && r.fallback(matched, today_days)) {
      certainty = cued ? Certainty::Strong : Certainty::Weak;
    } else if (r.validator) {
      if (r.validator(matched, today_days)) {
        certainty = Certainty::Validated;
      } else if (cued) {
        certainty = Certainty::Weak;
      } else {
        return;
      }
    } else {
      certainty = cued ? Certainty::Strong : Certainty::Weak;
    }
    if (findings == Findings::StrongAndAbove && certainty < Certainty::Strong) return;
    push_detection(out, r.kind, s, e, matched, certainty, r.id);
    out.back().cued = cued;
  };
  if (r.digit_reach > 0) {
    const auto& w = windows.for_reach(r.digit_reach);
    if (r.prefilter) {
      const auto& allowed = windows.candidates(*r.prefilter, w);
      // Without windows there is no candidate to offset into (and nothing to match).
      const std::uint8_t* first = allowed.empty() ? nullptr : allowed.data() + r.prefilter_index;
      for_each_windowed_match(*r.pattern, text, w, first, r.prefilter->size, grade);
    } else {
      for_each_windowed_match(*r.pattern, text, w, nullptr, 0, grade);
    }
  } else {
    for_each_value(*r.pattern, text, 0, grade);
  }
}

}  // namespace

std::vector<Detection> detect_turkish(std::string_view text, std::span<const CountryRecognizer> countries,
                                      std::int64_t today_days, Findings findings) {
  std::vector<Detection> out;
  DigitWindows windows{text, std::nullopt, {}};
  for (const auto& r : countries)
    grade_country_matches(r, FoldedCues(r.cues), text, today_days, findings, windows, out);
  detect_turkish_numbers(text, out, findings);
  detect_text_patterns(text, out, findings);
  detect_plates(text, out, findings);
  detect_persons_and_organisations(text, out, findings);
  return out;
}

}  // namespace corvanelle::masking
