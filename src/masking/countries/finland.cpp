// Finland: personal identity code (HETU).
#include "masking/checks.hpp"
#include "masking/countries/countries.hpp"

namespace corvanelle::masking {
namespace {
bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
}  // namespace

// Position 6 is the century sign and is skipped by the digit check. For 131052-308T, 131052308 %
// 31 is 25, and kTable[25] is 'T'.
bool hetu_valid(std::string_view text) {
  if (text.size() != 11) return false;
  if (!all_digits(text.substr(0, 6)) || !all_digits(text.substr(7, 3))) return false;
  int century;
  // Lowercase century letters are accepted because the pattern is case-insensitive.
  switch (ascii_upper(text[6])) {
    case '+': century = 1800; break;
    case '-': case 'U': case 'V': case 'W': case 'X': case 'Y': century = 1900; break;
    case 'A': case 'B': case 'C': case 'D': case 'E': case 'F': century = 2000; break;
    default: return false;
  }
  auto two = [&](std::size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); };
  // The first six digits are read as DDMMYY. The date must exist in that century, so 290200A
  // fails, because 2100 is not a leap year.
  unsigned day = two(0), month = two(2);
  int year = century + two(4);
  if (month < 1 || month > 12) return false;
  if (day < 1 || day > days_in_month(year, month)) return false;
  long number = 0;
  // The nine digits, without the century sign, form a single number; at most 999999999, it fits in
  // a long.
  for (std::size_t i : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u}) number = number * 10 + (text[i] - '0');
  static constexpr std::string_view kTable = "0123456789ABCDEFHJKLMNPRSTUVWXY";
  return kTable[number % 31] == ascii_upper(text[10]);
}

namespace countries {
namespace {
constexpr std::string_view kHetuCues[] = {"hetu", "henkilötunnus", "personbeteckningen", "personal identity code"};
}  // namespace

std::vector<CountryRecognizer> finland() {
  static const std::shared_ptr<const re2::RE2> hetu =
      compile_pattern(R"((?i)\b(\d{6})([-+ABCDEFYXWVU])(\d{3})([0123456789ABCDEFHJKLMNPRSTUVWXY])\b)");
  return {{hetu, cue_list(kHetuCues), "fi-hetu", ignore_date<hetu_valid>, nullptr, PiiKind::NationalId}};
}
}  // namespace countries

}  // namespace corvanelle::masking
