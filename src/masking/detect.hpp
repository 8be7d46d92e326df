// The Turkish detector pipeline: every span of a text that a recogniser takes for personal data,
// with its reason code, kind and certainty. Overlapping, nested and repeated spans are all
// returned; resolving them is the mask pipeline's job.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "masking/kinds.hpp"

namespace re2 {
class RE2;
}

namespace corvanelle::masking {

// One question asked of a stretch of text: which of a group of patterns can match within it. Built by
// make_digit_prefilter; shared read-only by the recognisers of the group.
struct DigitPrefilter;

// A check of a country recogniser on the matched text. `today_days` is today as days since
// 1970-01-01 (UTC); only the checks that compare a date in the number with today read it.
using CountryCheck = bool (*)(std::string_view matched, std::int64_t today_days);

// One national-ID recogniser of another country. The registry of them is built by the country
// code (build_country_recognisers) and graded by detect_turkish.
struct CountryRecognizer {
  std::shared_ptr<const re2::RE2> pattern;  // the whole match is the candidate
  std::vector<std::string_view> cues;
  std::string_view id;                      // also the detector of its detections
  CountryCheck validator = nullptr;         // optional
  CountryCheck fallback = nullptr;          // optional: when it holds, grade by the cue alone
  PiiKind kind = PiiKind::NationalId;
  // When not 0: every match of the pattern holds a decimal digit, and every byte of a match lies within this many
  // bytes of one of its digits. The detector then searches only the stretches of text around digits, which finds
  // exactly the matches a search of the whole text finds. Set by the registry for the patterns checked for it.
  std::size_t digit_reach = 0;
  // When set (by the registry, for digit-bound patterns of one reach): the prefilter of all the registry's patterns
  // of that reach, and this pattern's index in it. Each stretch around digits is asked once which of the patterns
  // can match in it, and a pattern is searched only in the stretches where it can.
  std::shared_ptr<const DigitPrefilter> prefilter{};
  std::size_t prefilter_index = 0;
};

// A prefilter of the given patterns (compiled as the country patterns are); index i of a result is patterns[i].
std::shared_ptr<const DigitPrefilter> make_digit_prefilter(const std::vector<std::string>& patterns);

// The registry in its fixed order. Defined by the country recognisers; built once, on first use,
// by detect_turkish.
std::vector<CountryRecognizer> build_country_recognisers();

// Today as days since 1970-01-01 from the system clock in UTC (0 before 1970).
std::int64_t detect_today_days();

// The detection entry point (locale "tr"): country recognisers first (in registry order), then
// the Turkish recognisers in their fixed order. Uses the process-wide registry and today's date.
// `text` must be valid UTF-8. Thread-safe.
std::vector<Detection> detect_turkish(std::string_view text, Findings findings = Findings::All);

// The same with an explicit registry and date (tests, and callers that inject a clock).
std::vector<Detection> detect_turkish(std::string_view text, std::span<const CountryRecognizer> countries,
                                      std::int64_t today_days, Findings findings = Findings::All);

}  // namespace corvanelle::masking
