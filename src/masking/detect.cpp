#include "masking/detect.hpp"

#include <re2/re2.h>

#include "masking/person.hpp"
#include "masking/scan.hpp"
#include "masking/text_patterns.hpp"
#include "masking/turkish.hpp"

namespace corvanelle::masking {
namespace {

// Grades every match of one country recogniser: the cue test, then the fallback check, then the
// validator, then the cue alone.
void grade_country_matches(const CountryRecognizer& r, std::string_view text, std::int64_t today_days,
                           std::vector<Detection>& out) {
  if (!r.pattern || !r.pattern->ok()) return;
  for_each_value(*r.pattern, text, 0, [&](const Match& m) {
    const std::size_t s = m.start(0);
    const std::size_t e = m.end(0);
    const std::string_view matched = m.group(0);
    const bool cued = cue_within_window(text, s, e, r.cues);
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
    push_detection(out, r.kind, s, e, matched, certainty, r.id);
    out.back().cued = cued;
  });
}

}  // namespace

std::vector<Detection> detect_turkish(std::string_view text, std::span<const CountryRecognizer> countries,
                                      std::int64_t today_days) {
  std::vector<Detection> out;
  for (const auto& r : countries) grade_country_matches(r, text, today_days, out);
  detect_turkish_numbers(text, out);
  detect_text_patterns(text, out);
  detect_plates(text, out);
  detect_persons_and_organisations(text, out);
  return out;
}

}  // namespace corvanelle::masking
