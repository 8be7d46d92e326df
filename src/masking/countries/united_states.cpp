// The United States: social security number and individual taxpayer identification number.
#include <string>

#include "masking/countries/countries.hpp"

namespace corvanelle::masking::countries {
namespace {
constexpr std::string_view kSsnCues[] = {"social", "security", "ssn", "ssns", "ssid"};
constexpr std::string_view kItinCues[] = {"individual", "taxpayer", "itin", "tax", "payer", "taxid", "tin"};

// Three forms (separators "-", " " and "."), both separators of one number alike; area 000 and 666, group 00
// and serial 0000 excluded.
std::string ssn_pattern() {
  const std::string area = "(?:00[1-9]|0[1-9][0-9]|[1-57-9][0-9]{2}|6[0-57-9][0-9]|66[0-57-9])";
  const std::string group = "(?:0[1-9]|[1-9][0-9])";
  const std::string serial = "(?:000[1-9]|00[1-9][0-9]|0[1-9][0-9]{2}|[1-9][0-9]{3})";
  std::string forms;
  for (std::string_view sep : {"-", " ", "\\."}) {
    if (!forms.empty()) forms += "|";
    forms += area;
    forms += sep;
    forms += group;
    forms += sep;
    forms += serial;
  }
  return "\\b(?:" + forms + ")\\b";
}
}  // namespace

std::vector<CountryRecognizer> united_states() {
  static const std::shared_ptr<const re2::RE2> ssn = compile_pattern(ssn_pattern());
  static const std::shared_ptr<const re2::RE2> itin =
      compile_pattern(R"(\b9\d{2}[- ](5\d|6[0-5]|7\d|8[0-8]|9([0-2]|[4-9]))[- ]\d{4}\b)");
  return {
      {ssn, cue_list(kSsnCues), "us-ssn", nullptr, nullptr, PiiKind::NationalId},
      {itin, cue_list(kItinCues), "us-itin", nullptr, nullptr, PiiKind::TaxNumber},
  };
}

}  // namespace corvanelle::masking::countries
