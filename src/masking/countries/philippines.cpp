// The Philippines: taxpayer identification number, passport, UMID.
#include "masking/checks.hpp"
#include "masking/countries/countries.hpp"

namespace corvanelle::masking {

// Reads only the first nine digits. The first eight are weighted 9 down to 2, and the ninth must
// equal the sum modulo 11. A remainder of 10 therefore never validates, and any trailing three
// digits go unchecked.
bool ph_tin_valid(std::string_view text) {
  auto d = strip_to_digits(text, " -", 9, 12);
  if (!d) return false;
  int s = 0;
  for (int i = 0; i < 8; ++i) s += ((*d)[i] - '0') * (9 - i);
  // Example: 12345678 weighs to 156, and 156 % 11 = 2, so 123-456-782 passes.
  return s % 11 == (*d)[8] - '0';
}

namespace countries {
namespace {
constexpr std::string_view kTinCues[] = {"tin",    "taxpayer identification number", "bir", "taxpayer id",
                                         "tax id", "rdo", "revenue district office"};
constexpr std::string_view kPassportCues[] = {
    "passport",  "passport number", "passport no",          "passport no.",          "passport#",
    "passport id", "travel document", "philippine passport", "philippines passport", "pasaporte",
    "pasaporte number", "dfa"};
constexpr std::string_view kUmidCues[] = {"umid",      "unified multi-purpose id", "crn",         "common reference number",
                                          "sss",       "gsis",                     "philhealth",  "pag-ibig",
                                          "umid number", "umid card",              "unified multipurpose id"};
}  // namespace

// Only the TIN has a checksum; passport and UMID matches rate Strong near one of their cues and
// Weak otherwise. The TIN pattern takes the hyphenated nine-digit form with an optional fourth
// group.
std::vector<CountryRecognizer> philippines() {
  static const std::shared_ptr<const re2::RE2> tin = compile_pattern(R"(\b\d{3}-\d{3}-\d{3}(?:-\d{3})?\b)");
  static const std::shared_ptr<const re2::RE2> passport = compile_pattern(R"((?i)\b[A-Z]\d{7}[A-Z]\b)");
  static const std::shared_ptr<const re2::RE2> umid = compile_pattern(R"(\b\d{4}-\d{7}-\d\b)");
  return {
      {tin, cue_list(kTinCues), "ph-tin", ignore_date<ph_tin_valid>, nullptr, PiiKind::TaxNumber},
      {passport, cue_list(kPassportCues), "ph-passport", nullptr, nullptr, PiiKind::NationalId},
      {umid, cue_list(kUmidCues), "ph-umid", nullptr, nullptr, PiiKind::NationalId},
  };
}
}  // namespace countries

}  // namespace corvanelle::masking
