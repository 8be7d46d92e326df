// Korea: resident and foreigner registration numbers, business registration number, driver's licence,
// passport.
#include "masking/checks.hpp"
#include "masking/countries/countries.hpp"

namespace corvanelle::masking {
namespace {
// The 13 digits when they have the Korean structure (region code below 96), with r of the weighted sum.
struct KoreanNumber {
  // The checks read this at indexes 0 to 12.
  std::string digits;
  // The weighted sum of the first twelve digits modulo 11, from 0 to 10. The resident and
  // foreigner checks differ only in the constant they subtract it from.
  int r;
};
// Returns nothing when korean_digits yields nothing, or when the digits at 0-based indexes 7 and 8
// form a number of 96 or more. Otherwise it weights the first twelve digits 2 to 9, then 2 to 5.
std::optional<KoreanNumber> korean_number(std::string_view text) {
  auto d = korean_digits(text);
  if (!d) return std::nullopt;
  int region = ((*d)[7] - '0') * 10 + ((*d)[8] - '0');
  if (region >= 96) return std::nullopt;
  static constexpr int kWeights[] = {2, 3, 4, 5, 6, 7, 8, 9, 2, 3, 4, 5};
  int s = 0;
  for (int i = 0; i < 12; ++i) s += ((*d)[i] - '0') * kWeights[i];
  return KoreanNumber{std::move(*d), s % 11};
}
}  // namespace

bool rrn_valid(std::string_view text) {
  auto n = korean_number(text);
  // The check digit is (11 - r) % 10: r = 0 gives 1, r = 1 gives 0, and r = 5 gives 6.
  return n && n->digits[12] - '0' == (11 - n->r) % 10;
}

// True for numbers with the Korean structure whose check digit fails. grade_country_matches
// consults the fallback before the validator, so such a match is still reported: Strong near a
// cue, Weak otherwise. A number that passes falls through to the validator and is graded
// Validated.
bool rrn_fallback(std::string_view text) { return korean_number(text) && !rrn_valid(text); }

bool frn_valid(std::string_view text) {
  auto n = korean_number(text);
  // Same as the resident check with 13 in place of 11: r = 3 gives 0, and r = 0 gives 3.
  return n && n->digits[12] - '0' == (13 - n->r) % 10;
}

bool frn_fallback(std::string_view text) { return korean_number(text) && !frn_valid(text); }

// After hyphens, the first eight digits are weighted 1, 3, 7 repeating. The ninth adds five times
// itself plus the tens of that product. The tenth digit must bring the total to a multiple of ten.
bool brn_valid(std::string_view text) {
  auto d = strip_to_digits(text, "-", 10);
  if (!d) return false;
  static constexpr int kWeights[] = {1, 3, 7, 1, 3, 7, 1, 3};
  int s = 0;
  for (int i = 0; i < 8; ++i) s += ((*d)[i] - '0') * kWeights[i];
  int d9 = (*d)[8] - '0';
  // Example: a ninth digit of 7 adds 35 + 3 = 38.
  s += 5 * d9 + (5 * d9) / 10;
  return (*d)[9] - '0' == (10 - s % 10) % 10;
}

namespace countries {
namespace {
constexpr std::string_view kRrnCues[] = {"Korean RRN", "Korean Resident Registration Number",
                                         "Resident Registration Number", "RRN", "rrn", "rrn#"};
constexpr std::string_view kFrnCues[] = {"외국인등록번호", "Korean FRN", "FRN", "Foreigner Registration Number",
                                         "Korean Foreigner Registration Number", "외국인번호"};
constexpr std::string_view kBrnCues[] = {"사업자등록번호",   "사업자번호",  "사업자",
                                         "BRN",              "Business Registration Number",
                                         "Korean BRN",       "business number", "tax registration number"};
constexpr std::string_view kLicenceCues[] = {"운전면허", "운전면허번호", "면허번호", "Korean driver license",
                                             "Korean driver's license"};
constexpr std::string_view kPassportCues[] = {"Korean passport", "Korean passport number", "대한민국 여권", "여권",
                                              "passport", "passport number"};
}  // namespace

// The resident and foreigner patterns differ only in the digit after the six-digit date (1–4
// against 5–8), so one number never matches both. The licence and passport recognisers have no
// checks, so their matches rate Strong near a cue and Weak elsewhere.
std::vector<CountryRecognizer> korea() {
  static const std::shared_ptr<const re2::RE2> rrn =
      compile_pattern(R"(\b\d{2}(?:0[1-9]|1[0-2])(?:0[1-9]|[12][0-9]|3[01])-?[1-4]\d{6}\b)");
  static const std::shared_ptr<const re2::RE2> frn =
      compile_pattern(R"(\b\d{2}(?:0[1-9]|1[0-2])(?:0[1-9]|[12][0-9]|3[01])-?[5-8]\d{6}\b)");
  static const std::shared_ptr<const re2::RE2> brn = compile_pattern(R"(\b\d{3}-\d{2}-\d{5}\b)");
  static const std::shared_ptr<const re2::RE2> licence = compile_pattern(R"(\b(?:1[1-9]|2[0-68])[- ]?\d{2}[- ]?\d{6}[- ]?\d{2}\b)");
  static const std::shared_ptr<const re2::RE2> passport = compile_pattern(R"((?i)\b[MSROD](?:\d{3}[A-Z]\d{4}|\d{8})\b)");
  return {
      {rrn, cue_list(kRrnCues), "kr-rrn", ignore_date<rrn_valid>, ignore_date<rrn_fallback>, PiiKind::NationalId},
      {frn, cue_list(kFrnCues), "kr-frn", ignore_date<frn_valid>, ignore_date<frn_fallback>, PiiKind::NationalId},
      {brn, cue_list(kBrnCues), "kr-brn", ignore_date<brn_valid>, nullptr, PiiKind::TaxNumber},
      {licence, cue_list(kLicenceCues), "kr-driver-license", nullptr, nullptr, PiiKind::NationalId},
      {passport, cue_list(kPassportCues), "kr-passport", nullptr, nullptr, PiiKind::NationalId},
  };
}
}  // namespace countries

}  // namespace corvanelle::masking
