// Singapore: NRIC/FIN and the unique entity number (UEN).
#include <algorithm>

#include "masking/checks.hpp"
#include "masking/countries/countries.hpp"

namespace corvanelle::masking {
namespace {
// True for the empty string as well.
bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
}  // namespace

// Picks the form by shape. Nine characters are eight digits and a check letter. Ten characters
// starting with a digit are a four-digit year, five more digits and a check letter. Ten starting
// with R, S or T carry an entity-type code at indexes 3–4 and a check character from a 32-symbol
// alphabet.
bool uen_valid_on(std::string_view text, std::int64_t today) {
  std::string s(text);
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  auto is_letter = [](char c) { return c >= 'A' && c <= 'Z'; };
  if (s.size() == 9) {
    if (!all_digits(s.substr(0, 8))) return false;
    static constexpr int kWeights[] = {10, 4, 9, 3, 8, 2, 7, 1};
    int sum = 0;
    for (int i = 0; i < 8; ++i) sum += (s[i] - '0') * kWeights[i];
    // The weighted digits pick the letter by sum % 11 from an 11-letter table.
    return std::string_view("XMKECAWLJDB")[sum % 11] == s[8];
  }
  if (s.size() != 10) return false;
  if (!is_letter(s[0])) {
    if (!all_digits(s.substr(0, 9))) return false;
    std::int64_t year = std::stoi(s.substr(0, 4));
    // A year later than the calendar year of `today` fails.
    if (year > civil_from_days(today).year) return false;
    static constexpr int kWeights[] = {10, 8, 6, 4, 9, 7, 5, 3, 1};
    int sum = 0;
    for (int i = 0; i < 9; ++i) sum += (s[i] - '0') * kWeights[i];
    return std::string_view("ZKCMDNERGWH")[sum % 11] == s[9];
  }
  if (s[0] != 'R' && s[0] != 'S' && s[0] != 'T') return false;
  static constexpr std::string_view kEntityTypes[] = {
      "LP", "LL", "FC", "PF", "RF", "MQ", "MM", "NB", "CC", "CS", "MB", "FM", "GS", "DP", "CP", "NR", "CM", "CD", "MD", "HS",
      "VH", "CH", "MH", "CL", "XL", "CX", "HC", "RP", "TU", "TC", "FB", "FN", "PA", "PB", "SS", "MC", "SM", "GA", "GB"};
  std::string_view code = std::string_view(s).substr(3, 2);
  if (std::find(std::begin(kEntityTypes), std::end(kEntityTypes), code) == std::end(kEntityTypes)) return false;
  // Each character's value is its position here, so letters count 0–21 and digits 22–31.
  static constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWX0123456789";
  static constexpr int kWeights[] = {4, 3, 5, 3, 10, 2, 2, 5, 7};
  int sum = 0;
  for (int i = 0; i < 9; ++i) {
    auto pos = kAlphabet.find(s[i]);
    if (pos == std::string_view::npos) return false;
    sum += static_cast<int>(pos) * kWeights[i];
  }
  // Keeps the remainder of sum - 5 within 0–10 even when the difference is negative. Example: a
  // sum of 100 gives 95 % 11 = 7, so the check character must be 'H'.
  int r = ((sum - 5) % 11 + 11) % 11;
  return kAlphabet[r] == s[9];
}

// Uses the current day. The recogniser takes uen_valid_on instead, which receives the day from its
// caller.
bool uen_valid(std::string_view text) { return uen_valid_on(text, today_days()); }

namespace countries {
namespace {
constexpr std::string_view kNricCues[] = {"fin", "fin#", "nric", "nric#"};
constexpr std::string_view kUenCues[] = {"uen", "unique entity number", "business registration", "ACRA"};
}  // namespace

// NRIC/FIN has no checks, so its matches rate Strong near a cue and Weak otherwise.
std::vector<CountryRecognizer> singapore() {
  static const std::shared_ptr<const re2::RE2> nric = compile_pattern(R"((?i)(\b[STFGM][0-9]{7}[A-Z]\b))");
  static const std::shared_ptr<const re2::RE2> uen =
      compile_pattern(R"((?i)(?:\b\d{8}[A-Z]\b|\b\d{9}[A-Z]\b|\b[TSR]\d{2}[A-Z]{2}\d{4}[A-Z]\b))");
  return {
      {nric, cue_list(kNricCues), "sg-nric-fin", nullptr, nullptr, PiiKind::NationalId},
      {uen, cue_list(kUenCues), "sg-uen", uen_valid_on, nullptr, PiiKind::TaxNumber},
  };
}
}  // namespace countries

}  // namespace corvanelle::masking
