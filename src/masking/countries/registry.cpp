#include <algorithm>
#include <cstdlib>
#include <string>

#include "masking/countries/countries.hpp"

namespace corvanelle::masking {

namespace countries {

std::string unicode_pattern_text(std::string_view written) {
  static constexpr std::string_view kWhiteSpace =
      "[\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}"
      "\\x{3000}]";
  std::string out;
  out.reserve(written.size() + 32);
  for (std::size_t i = 0; i < written.size(); ++i) {
    char c = written[i];
    if (c == '\\' && i + 1 < written.size()) {
      char n = written[i + 1];
      if (n == 'd') {
        out += "\\p{Nd}";
      } else if (n == 's') {
        out += kWhiteSpace;
      } else {
        out += c;
        out += n;
      }
      ++i;
      continue;
    }
    out += c;
  }
  return out;
}

std::shared_ptr<const re2::RE2> compile_pattern(std::string_view written) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(32 << 20);
  auto re = std::make_shared<const re2::RE2>(unicode_pattern_text(written), options);
  if (!re->ok()) {
    // The written patterns are constants; a failure here is a programming error.
    std::abort();
  }
  return re;
}

}  // namespace countries

std::vector<CountryRecognizer> build_country_recognisers() {
  using Builder = std::vector<CountryRecognizer> (*)();
  static constexpr Builder kCountries[] = {
      countries::australia, countries::canada,    countries::finland,     countries::germany,
      countries::india,     countries::italy,     countries::korea,       countries::philippines,
      countries::poland,    countries::singapore, countries::south_africa, countries::spain,
      countries::sweden,    countries::thailand,  countries::united_kingdom, countries::united_states,
  };
  // The patterns whose matches all hold a decimal digit, with no byte of a match farther than kDigitReach bytes
  // from a digit of it. The farthest is in-gstin (two digits, then up to thirteen letters of at most three bytes
  // each under case folding: 39 bytes); most are digits with one-byte separators. it-fiscal-code is not among
  // them: its digits may all be written as letters.
  static constexpr std::string_view kDigitBound[] = {
      "au-abn",          "au-abn-grouped", "au-acn",     "au-tfn",      "au-medicare",  "ca-sin",
      "fi-hetu",         "de-tax-id",      "in-aadhaar", "in-pan",      "in-gstin",     "in-voter",
      "it-vat-code",     "kr-rrn",         "kr-frn",     "kr-brn",      "kr-driver-license", "kr-passport",
      "ph-tin",          "ph-passport",    "ph-umid",    "pl-pesel",    "sg-nric-fin",  "sg-uen",
      "za-id",           "es-nif",         "es-nie",     "se-personnummer", "se-orgnr", "th-tn",
      "uk-nhs",          "uk-nino",        "uk-driving-licence", "uk-passport", "us-ssn", "us-itin",
  };
  std::vector<CountryRecognizer> all;
  for (Builder b : kCountries) {
    auto part = b();
    all.insert(all.end(), part.begin(), part.end());
  }
  for (auto& r : all) r.digit_bound = std::find(std::begin(kDigitBound), std::end(kDigitBound), r.id) != std::end(kDigitBound);
  return all;
}

}  // namespace corvanelle::masking
