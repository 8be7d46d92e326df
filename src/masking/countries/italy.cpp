// Italy: fiscal code (codice fiscale) and VAT number (partita IVA).
#include "masking/checks.hpp"
#include "masking/countries/countries.hpp"

namespace corvanelle::masking {

// Checks the sixteenth character against a letter derived from the first fifteen. Characters in
// odd reading positions are scored through the two tables; those in even positions score their own
// value (digits 0–9, letters A=0 to Z=25). The total modulo 26 names the expected letter.
bool fiscal_code_valid(std::string_view text) {
  if (text.size() != 16) return false;
  static constexpr int kOddDigits[10] = {1, 0, 5, 7, 9, 13, 15, 17, 19, 21};
  static constexpr int kOddLetters[26] = {1,  0,  5,  7,  9,  13, 15, 17, 19, 21, 2,  4,  18,
                                          20, 11, 3,  6,  8,  12, 14, 16, 10, 22, 25, 24, 23};
  std::string s(text);
  // Lower-case letters are folded to capitals so that matches of the (?i) pattern score alike. Any
  // byte of 0x80 or above fails the check outright.
  for (char& c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  int sum = 0;
  for (int i = 0; i < 15; ++i) {
    char c = s[i];
    bool digit = c >= '0' && c <= '9';
    bool letter = c >= 'A' && c <= 'Z';
    // Anything other than an ASCII digit or capital letter fails here, which also keeps both table
    // indexes in range.
    if (!digit && !letter) return false;
    bool odd_position = i % 2 == 0;  // 1st, 3rd, ... in reading order
    if (odd_position) {
      sum += digit ? kOddDigits[c - '0'] : kOddLetters[c - 'A'];
    } else {
      sum += digit ? c - '0' : c - 'A';
    }
  }
  // Example: a total of 53 gives 53 % 26 = 1, so the last character must be 'B'.
  return s[15] == static_cast<char>('A' + sum % 26);
}

// Checks eleven digits. Digits at 0-based odd indexes are doubled, and 9 is taken off any doubled
// value above 9. The eleventh digit must bring the sum of the first ten to a multiple of ten.
bool vat_code_valid(std::string_view text) {
  auto d = strip_to_digits(text, " -_", 11);
  // Without this test, the all-zero number would pass, since its sum of 0 gives check digit (10 -
  // 0) % 10 = 0.
  if (!d || *d == "00000000000") return false;
  int s = 0;
  for (int i = 0; i < 10; ++i) {
    int v = (*d)[i] - '0';
    if (i % 2 == 1) {
      v *= 2;
      // Example: 7 doubles to 14, which counts as 5.
      if (v > 9) v -= 9;
    }
    s += v;
  }
  // A sum of 43 calls for check digit 7, and a sum of 40 calls for 0; the outer % 10 turns 10 into
  // 0.
  return (*d)[10] - '0' == (10 - s % 10) % 10;
}

namespace countries {
namespace {
constexpr std::string_view kFiscalCues[] = {"codice fiscale", "cf"};
constexpr std::string_view kVatCues[] = {"piva", "partita iva", "pi"};
}  // namespace

// Both patterns are function-local statics, compiled once and shared by every returned recogniser.
// ignore_date wraps the one-argument checks for the validator slot, which is also handed a day
// count.
std::vector<CountryRecognizer> italy() {
  static const std::shared_ptr<const re2::RE2> fiscal = compile_pattern(
      R"((?i)\b((?:[A-Z][AEIOU][AEIOUX]|[AEIOU]X{2}|[B-DF-HJ-NP-TV-Z]{2}[A-Z]){2}(?:[\dLMNP-V]{2}(?:[A-EHLMPR-T](?:[04LQ][1-9MNP-V]|[15MR][\dLMNP-V]|[26NS][0-8LMNP-U])|[DHPS][37PT][0L]|[ACELMRT][37PT][01LM]|[AC-EHLMPR-T][26NS][9V])|(?:[02468LNQSU][048LQU]|[13579MPRTV][26NS])B[26NS][9V])(?:[A-MZ][1-9MNP-V][\dLMNP-V]{2}|[A-M][0L](?:[1-9MNP-V][\dLMNP-V]|[0L][1-9MNP-V]))[A-Z])\b)");
  // An underscore may follow each digit, and the validator passes space, hyphen and underscore to
  // strip_to_digits as separators.
  static const std::shared_ptr<const re2::RE2> vat = compile_pattern(R"(\b(?:[0-9]_?){11}\b)");
  return {
      {fiscal, cue_list(kFiscalCues), "it-fiscal-code", ignore_date<fiscal_code_valid>, nullptr, PiiKind::NationalId},
      {vat, cue_list(kVatCues), "it-vat-code", ignore_date<vat_code_valid>, nullptr, PiiKind::TaxNumber},
  };
}
}  // namespace countries

}  // namespace corvanelle::masking
