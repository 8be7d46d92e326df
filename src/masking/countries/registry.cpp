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
  std::vector<CountryRecognizer> all;
  for (Builder b : kCountries) {
    auto part = b();
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

}  // namespace corvanelle::masking
