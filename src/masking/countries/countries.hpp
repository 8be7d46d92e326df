// The national ID recognisers of 16 countries, one file per country: each gives its recognisers (pattern,
// cue words, id, check, fallback, kind) in registry order. The registry itself (build_country_recognisers)
// is declared with the detector pipeline that grades the matches.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "masking/detect.hpp"

namespace corvanelle::masking::countries {

// A pattern as written, compiled for the life of the process (callers keep it in a function-local static).
// "\d" and "\s" are taken in their Unicode sense (decimal digits, White_Space), as the patterns mean them;
// "\b" is RE2's ASCII word boundary, so a letter such as "ş" next to a number counts as a non-word character.
std::shared_ptr<const re2::RE2> compile_pattern(std::string_view written);
std::string unicode_pattern_text(std::string_view written);

template <std::size_t N>
std::vector<std::string_view> cue_list(const std::string_view (&cues)[N]) {
  return {std::begin(cues), std::end(cues)};
}

// A check that does not read today's date, in the registry's (text, today) form.
template <bool (*Check)(std::string_view)>
bool ignore_date(std::string_view text, std::int64_t) {
  return Check(text);
}

std::vector<CountryRecognizer> australia();
std::vector<CountryRecognizer> canada();
std::vector<CountryRecognizer> finland();
std::vector<CountryRecognizer> germany();
std::vector<CountryRecognizer> india();
std::vector<CountryRecognizer> italy();
std::vector<CountryRecognizer> korea();
std::vector<CountryRecognizer> philippines();
std::vector<CountryRecognizer> poland();
std::vector<CountryRecognizer> singapore();
std::vector<CountryRecognizer> south_africa();
std::vector<CountryRecognizer> spain();
std::vector<CountryRecognizer> sweden();
std::vector<CountryRecognizer> thailand();
std::vector<CountryRecognizer> united_kingdom();
std::vector<CountryRecognizer> united_states();

}  // namespace corvanelle::masking::countries
