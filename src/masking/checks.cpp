// Digit readers and date helpers shared by the national ID checks; the checks themselves live with their
// country in countries/.
#include "masking/checks.hpp"

#include <chrono>

#include "unicode/unicode.hpp"

namespace corvanelle::masking {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Decodes UTF-8 one code point at a time; a malformed sequence rejects the whole text. Only ASCII
// 0-9 are kept, so other scripts' digits fall to the "anything else" case and also reject the
// text.
std::optional<std::string> digits_exact(std::string_view text, std::size_t n) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const runtime::Utf8Decoded d = runtime::decode_utf8_at(text, i);
    if (!d.valid) return std::nullopt;
    i += d.length;
    const char32_t cp = d.code_point;
    if (cp >= '0' && cp <= '9') {
      out.push_back(static_cast<char>(cp));
    } else if (cp != '-' && !unicode::is_white_space(cp)) {
      return std::nullopt;
    }
  }
  // The empty check means n of 0 never succeeds. For example, "12 345-6" with n 6 gives "123456".
  if (out.empty() || out.size() != n) return std::nullopt;
  return out;
}

// Works on bytes, so every non-ASCII byte is rejected. Text that is empty or holds only separators
// gives an empty string, not none.
std::optional<std::string> aadhaar_digits(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (is_ascii_digit(c)) {
      out.push_back(c);
    } else if (c != ' ' && c != '-' && c != ':') {
      return std::nullopt;
    }
  }
  return out;
}

std::optional<std::string> korean_digits(std::string_view text) { return strip_to_digits(text, "-", 13); }

std::string spanish_compact(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == ' ' || c == '-') continue;
    // Only ASCII a-z is changed. Other bytes, including the parts of multi-byte characters, are
    // copied as they are.
    out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return out;
}

std::optional<std::string> strip_to_digits(std::string_view text, std::string_view separators, std::size_t len,
                                           std::size_t len2) {
  std::string out;
  for (char c : text) {
    if (separators.find(c) != std::string_view::npos) continue;
    if (!is_ascii_digit(c)) return std::nullopt;
    out.push_back(c);
  }
  // When len2 is 0 only len is accepted. With len 9 and len2 10, "123-456-789" passes and an
  // 8-digit text does not.
  if (out.size() != len && (len2 == 0 || out.size() != len2)) return std::nullopt;
  return out;
}

std::string collect_ascii_digits(std::string_view text) {
  std::string out;
  for (char c : text)
    if (is_ascii_digit(c)) out.push_back(c);
  return out;
}

bool luhn_ok(std::string_view digits) {
  if (digits.empty()) return false;
  int sum = 0;
  bool twice = false;
  // Walks from the rightmost digit and doubles every second one. For "18": 8 stays 8, 1 doubles to
  // 2, the sum is 10, so the check passes.
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    if (!is_ascii_digit(*it)) return false;
    int d = *it - '0';
    if (twice) {
      d *= 2;
      // A doubled digit from 10 to 18 is replaced by the sum of its two digits; for example 16
      // becomes 7.
      if (d > 9) d -= 9;
    }
    sum += d;
    twice = !twice;
  }
  return sum % 10 == 0;
}

std::int64_t today_days() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  // Only non-negative counts reach the division, so integer division rounds down here.
  if (secs < 0) return 0;
  return secs / 86400;
}

// Howard Hinnant's civil-date conversions.
CivilDate civil_from_days(std::int64_t z) {
  // Moves day 0 from 1970-01-01 to 0000-03-01, so that each year starts in March and the leap day
  // falls at its end.
  z += 719468;
  // An era is 400 years, or 146097 days. Subtracting 146096 first makes the division round down
  // for negative days.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The subtracted terms remove the leap days within the era, which gives the year of the era
  // (0-399).
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March (0 = March), so mp 10 and 11 are January and February of the
  // following civil year.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {m <= 2 ? y + 1 : y, m, d};
}

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February belong to the previous March-based year. For example,
  // days_from_civil(2000, 3, 1) gives 11017, and (1970, 1, 1) gives 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// 1900 is not a leap year, 2000 is, and 2024 is.
bool is_leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // An out-of-range month gives 0, so any day number compared against it fails.
  if (month < 1 || month > 12) return 0;
  if (month == 2 && is_leap_year(year)) return 29;
  return kDays[month - 1];
}

}  // namespace corvanelle::masking
