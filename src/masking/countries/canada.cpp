// Canada: social insurance number.
#include "masking/checks.hpp"
#include "masking/countries/countries.hpp"

namespace corvanelle::masking {

// Unlike digits_exact, this skips only ASCII space and "-". For 046 454 286, the Luhn sum is 50,
// so the check passes.
bool sin_valid(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
    } else if (c != ' ' && c != '-') {
      return false;
    }
  }
  // The digit count is checked before Luhn, so a text with 8 or 10 digits fails even if its Luhn
  // sum is right.
  return digits.size() == 9 && luhn_ok(digits);
}

namespace countries {
namespace {
constexpr std::string_view kSinCues[] = {"sin",         "sin number",     "social insurance",
                                         "social insurance number", "canada", "nas",
                                         "numéro nas",  "numéro d'assurance sociale", "assurance sociale"};
}  // namespace

std::vector<CountryRecognizer> canada() {
  static const std::shared_ptr<const re2::RE2> sin =
      compile_pattern(R"(\b[1-79]\d{2}-\d{3}-\d{3}\b|\b[1-79]\d{2} \d{3} \d{3}\b)");
  return {{sin, cue_list(kSinCues), "ca-sin", ignore_date<sin_valid>, nullptr, PiiKind::NationalId}};
}
}  // namespace countries

}  // namespace corvanelle::masking
