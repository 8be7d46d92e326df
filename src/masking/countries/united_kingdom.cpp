// The United Kingdom: NHS number, National Insurance number, driving licence, passport.
#include "masking/checks.hpp"
#include "masking/countries/countries.hpp"

namespace corvanelle::masking {

// After spaces and hyphens, the ten digits are weighted 10 down to 1, with the check digit taking
// weight 1. The number passes when the whole sum is a multiple of 11. First nine digits whose
// weighted sum leaves remainder 1 can never pass, since the check digit would have to be 10.
bool nhs_valid(std::string_view text) {
  auto d = strip_to_digits(text, " -", 10);
  if (!d) return false;
  int s = 0;
  for (int i = 0; i < 10; ++i) s += ((*d)[i] - '0') * (10 - i);
  return s % 11 == 0;
}

namespace countries {
namespace {
constexpr std::string_view kNhsCues[] = {"national health service", "nhs", "health services authority",
                                         "health authority"};
constexpr std::string_view kNinoCues[] = {"national insurance", "ni number", "nino"};
constexpr std::string_view kLicenceCues[] = {"driving licence", "driving license", "driver's licence",
                                             "driver's license", "dvla",            "dl number",
                                             "licence number",  "license number"};
constexpr std::string_view kPassportCues[] = {"passport",         "passport number", "travel document",
                                              "uk passport",      "british passport", "her majesty",
                                              "his majesty",      "hm passport",      "hmpo"};
}  // namespace

// Only the NHS number is checked; the other three rate Strong near a cue and Weak otherwise.
std::vector<CountryRecognizer> united_kingdom() {
  static const std::shared_ptr<const re2::RE2> nhs = compile_pattern(R"(\b([0-9]{3})[- ]?([0-9]{3})[- ]?([0-9]{4})\b)");
  // Spaces between the digit pairs are optional, and the two-letter prefix is an allow-list per
  // first letter.
  static const std::shared_ptr<const re2::RE2> nino = compile_pattern(
      R"((?i)\b(?:[ACEHJLMOPRSWXY][A-CEGHJ-NPR-TW-Z]|B[A-CEHJ-NPR-TW-Z]|G[ACEGHJ-NPR-TW-Z]|N[A-CEGHJLMNPRSW-Z]|K[A-CEGHJ-MPR-TW-Z]|T[A-CEGHJ-MPR-TW-Z]|Z[A-CEGHJ-NPR-TW-Y]) ?[0-9]{2} ?[0-9]{2} ?[0-9]{2} ?[A-D]\b)");
  // Up to four trailing 9s may pad the five leading letters. The month pair is 01–12 or 51–62,
  // followed by a day of 01–31.
  static const std::shared_ptr<const re2::RE2> licence = compile_pattern(
      R"((?i)\b(?:[A-Z]{5}|[A-Z]{4}9|[A-Z]{3}9{2}|[A-Z]{2}9{3}|[A-Z]9{4})[0-9](?:0[1-9]|1[0-2]|5[1-9]|6[0-2])(?:0[1-9]|[12][0-9]|3[01])[0-9][A-Z9]{2}[A-Z0-9][A-Z]{2}\b)");
  // Without (?i), only capitals A–Z match. compile_pattern turns \d into \p{Nd}, so the seven
  // digits may be any decimal digits.
  static const std::shared_ptr<const re2::RE2> passport = compile_pattern(R"(\b[A-Z]{2}\d{7}\b)");
  return {
      {nhs, cue_list(kNhsCues), "uk-nhs", ignore_date<nhs_valid>, nullptr, PiiKind::NationalId},
      {nino, cue_list(kNinoCues), "uk-nino", nullptr, nullptr, PiiKind::NationalId},
      {licence, cue_list(kLicenceCues), "uk-driving-licence", nullptr, nullptr, PiiKind::NationalId},
      {passport, cue_list(kPassportCues), "uk-passport", nullptr, nullptr, PiiKind::NationalId},
  };
}
}  // namespace countries

}  // namespace corvanelle::masking
