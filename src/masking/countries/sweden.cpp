// Sweden: personnummer (and coordination numbers) and organisation number.
#include "masking/checks.hpp"
#include "masking/countries/countries.hpp"

namespace corvanelle::masking {

// Uses the last ten ASCII digits, so a twelve-digit form loses its first two. The month must be
// 1–12, the day 1–31 or 61–91, and the ten digits must pass Luhn.
bool personnummer_valid(std::string_view text) {
  std::string all = collect_ascii_digits(text);
  if (all.size() < 10) return false;
  std::string_view d = std::string_view(all).substr(all.size() - 10);
  int month = (d[2] - '0') * 10 + (d[3] - '0');
  int day = (d[4] - '0') * 10 + (d[5] - '0');
  if (month < 1 || month > 12) return false;
  if (!((day >= 1 && day <= 31) || (day >= 61 && day <= 91))) return false;
  return luhn_ok(d);
}

// Requires exactly ten digits whose third is at least 2, passing Luhn. Every ten digits that
// personnummer_valid accepts has a month of 01–12 and so a third digit of 0 or 1, which fails
// here.
bool orgnr_valid(std::string_view text) {
  std::string d = collect_ascii_digits(text);
  return d.size() == 10 && d[2] >= '2' && luhn_ok(d);
}

namespace countries {
namespace {
constexpr std::string_view kPersonnummerCues[] = {"personnummer", "svenskt personnummer", "svensk id", "ssn",
                                                  "personal identity number", "samordningsnummer"};
constexpr std::string_view kOrgnrCues[] = {"organisationsnummer", "orgnr", "org nr", "företagsnummer"};
}  // namespace

std::vector<CountryRecognizer> sweden() {
  // A + separator matches as well as -, and up to eight leading digits let the longer form match.
  static const std::shared_ptr<const re2::RE2> personnummer = compile_pattern(R"(\b(\d{6,8})([-+]?)\d{4}\b)");
  static const std::shared_ptr<const re2::RE2> orgnr = compile_pattern(R"(\b\d{6}[-]?\d{4}\b)");
  return {
      {personnummer, cue_list(kPersonnummerCues), "se-personnummer", ignore_date<personnummer_valid>, nullptr, PiiKind::NationalId},
      {orgnr, cue_list(kOrgnrCues), "se-orgnr", ignore_date<orgnr_valid>, nullptr, PiiKind::TaxNumber},
  };
}
}  // namespace countries

}  // namespace corvanelle::masking
