// South Africa: identity number.
#include "masking/checks.hpp"
#include "masking/countries/countries.hpp"

namespace corvanelle::masking {

// Passes only when the 11th digit is 0–2, the 12th is 8 or 9, and the first six digits form a real
// date no later than `today`. All thirteen digits must also pass Luhn.
bool za_id_valid_on(std::string_view text, std::int64_t today) {
  auto d = strip_to_digits(text, "", 13);
  if (!d) return false;
  auto digit = [&](int i) { return (*d)[i] - '0'; };
  if (digit(10) > 2 || (digit(11) != 8 && digit(11) != 9)) return false;
  int yy = digit(0) * 10 + digit(1);
  unsigned month = digit(2) * 10 + digit(3);
  unsigned day = digit(4) * 10 + digit(5);
  if (month < 1 || month > 12) return false;
  CivilDate now = civil_from_days(today);
  // Two-digit years above today's two-digit year fall in the 1900s and the rest in the 2000s. For
  // example, with now.year % 100 equal to 24, yy 30 becomes 1930 and yy 15 becomes 2015.
  std::int64_t year = yy > now.year % 100 ? 1900 + yy : 2000 + yy;
  if (day < 1 || day > days_in_month(year, month)) return false;
  // A date later in the current year than today still fails here.
  if (days_from_civil(year, month, day) > today) return false;
  return luhn_ok(*d);
}

bool za_id_valid(std::string_view text) { return za_id_valid_on(text, today_days()); }

namespace countries {
namespace {
constexpr std::string_view kIdCues[] = {"id",          "identity", "identity number", "id number",
                                        "south african id", "rsa id", "smart id",       "national id"};
}  // namespace

std::vector<CountryRecognizer> south_africa() {
  static const std::shared_ptr<const re2::RE2> id = compile_pattern(R"(\b\d{10}[0-2][89]\d\b)");
  return {{id, cue_list(kIdCues), "za-id", za_id_valid_on, nullptr, PiiKind::NationalId}};
}
}  // namespace countries

}  // namespace corvanelle::masking
