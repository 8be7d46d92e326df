#include <algorithm>
#include <cstdlib>
#include <string>

#include "masking/countries/countries.hpp"
#include "unicode/unicode.hpp"

namespace corvanelle::masking {

namespace countries {

std::string unicode_pattern_text(std::string_view written) {
  static const std::string kWhiteSpace = "[" + unicode::white_space_class_items() + "]";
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
  // The patterns whose matches all hold a decimal digit, each with the farthest a byte of a match can lie from a
  // digit of it. Most are digits with one-byte separators; letters before or after the digits count up to three
  // bytes each, as case folding lets K and S match the Kelvin sign and the long s. in-gstin is the farthest: two
  // digits, then up to thirteen letters (39 bytes). it-fiscal-code is not among them: its digits may all be
  // written as letters.
  struct Reach {
    std::string_view id;
    std::size_t bytes;
  };
  static constexpr Reach kDigitBound[] = {
      {"au-abn", 16},      {"au-abn-grouped", 16}, {"au-acn", 16},          {"au-tfn", 16},
      {"au-medicare", 16}, {"ca-sin", 16},         {"fi-hetu", 16},         {"de-tax-id", 16},
      {"in-aadhaar", 16},  {"in-pan", 16},         {"in-gstin", 64},        {"in-voter", 16},
      {"it-vat-code", 16}, {"kr-rrn", 16},         {"kr-frn", 16},          {"kr-brn", 16},
      {"kr-driver-license", 16}, {"kr-passport", 16}, {"ph-tin", 16},      {"ph-passport", 16},
      {"ph-umid", 16},     {"pl-pesel", 16},       {"sg-nric-fin", 16},     {"sg-uen", 16},
      {"za-id", 16},       {"es-nif", 16},         {"es-nie", 16},          {"se-personnummer", 16},
      {"se-orgnr", 16},    {"th-tn", 16},          {"uk-nhs", 16},          {"uk-nino", 16},
      {"uk-driving-licence", 16}, {"uk-passport", 16}, {"us-ssn", 16},     {"us-itin", 16},
  };
  std::vector<CountryRecognizer> all;
  for (Builder b : kCountries) {
    auto part = b();
    all.insert(all.end(), part.begin(), part.end());
  }
  for (auto& r : all) {
    auto it = std::find_if(std::begin(kDigitBound), std::end(kDigitBound), [&](const Reach& x) { return x.id == r.id; });
    r.digit_reach = it == std::end(kDigitBound) ? 0 : it->bytes;
  }
  // One prefilter per reach, over the distinct patterns of that reach.
  std::vector<std::size_t> reaches;
  for (const auto& r : all)
    if (r.digit_reach > 0 && std::find(reaches.begin(), reaches.end(), r.digit_reach) == reaches.end())
      reaches.push_back(r.digit_reach);
  for (std::size_t reach : reaches) {
    std::vector<const re2::RE2*> distinct;
    std::vector<std::string> texts;
    for (const auto& r : all) {
      if (r.digit_reach != reach || std::find(distinct.begin(), distinct.end(), r.pattern.get()) != distinct.end())
        continue;
      distinct.push_back(r.pattern.get());
      texts.push_back(r.pattern->pattern());
    }
    auto prefilter = make_digit_prefilter(texts);
    for (auto& r : all) {
      if (r.digit_reach != reach) continue;
      r.prefilter = prefilter;
      r.prefilter_index =
          static_cast<std::size_t>(std::find(distinct.begin(), distinct.end(), r.pattern.get()) - distinct.begin());
    }
  }
  return all;
}

}  // namespace corvanelle::masking
