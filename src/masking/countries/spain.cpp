// Spain: DNI/NIF and NIE.
#include "masking/checks.hpp"
#include "masking/countries/countries.hpp"

namespace corvanelle::masking {
namespace {
// Check letters are indexed by the number modulo 23.
constexpr std::string_view kLetters = "TRWAGMYFPDXBNJZSQVHLCKE";
bool is_upper_ascii_letter(char c) { return c >= 'A' && c <= 'Z'; }
}  // namespace

// Reads every ASCII digit of the compacted text as one number, skipping other characters. The last
// character must be the capital letter at number % 23. Example: 12345678 % 23 = 14, so 12345678Z
// passes.
bool nif_valid(std::string_view text) {
  std::string s = spanish_compact(text);
  if (s.empty() || !is_upper_ascii_letter(s.back())) return false;
  std::uint64_t number = 0;
  bool any = false;
  for (char c : s) {
    if (c < '0' || c > '9') continue;
    any = true;
    auto v = static_cast<std::uint64_t>(c - '0');
    // Numbers too large for 64 bits fail rather than wrap.
    if (number > (UINT64_MAX - v) / 10) return false;
    number = number * 10 + v;
  }
  return any && kLetters[number % 23] == s.back();
}

// The leading X, Y or Z becomes a digit 0, 1 or 2 ahead of the remaining digits. Example: X1234567
// reads as 1234567, which leaves remainder 19, so the letter must be L.
bool nie_valid(std::string_view text) {
  std::string s = spanish_compact(text);
  if (s.size() != 8 && s.size() != 9) return false;
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  std::uint64_t number;
  switch (s.front()) {
    case 'X': number = 0; break;
    case 'Y': number = 1; break;
    case 'Z': number = 2; break;
    default: return false;
  }
  if (!is_upper_ascii_letter(s.back())) return false;
  for (std::size_t i = 1; i + 1 < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    number = number * 10 + static_cast<std::uint64_t>(s[i] - '0');
  }
  return kLetters[number % 23] == s.back();
}

namespace countries {
namespace {
constexpr std::string_view kNifCues[] = {"documento nacional de identidad", "dni", "nif", "identificación"};
constexpr std::string_view kNieCues[] = {"número de identificación de extranjero", "nie"};
}  // namespace

std::vector<CountryRecognizer> spain() {
  static const std::shared_ptr<const re2::RE2> nif = compile_pattern(R"((?i)\b[0-9]?[0-9]{7}[-]?[A-Z]\b)");
  // The X–Z prefix is optional here, so NIF-shaped matches also reach nie_valid and fail on its
  // first-letter switch.
  static const std::shared_ptr<const re2::RE2> nie = compile_pattern(R"((?i)\b[X-Z]?[0-9]?[0-9]{7}[-]?[A-Z]\b)");
  return {
      {nif, cue_list(kNifCues), "es-nif", ignore_date<nif_valid>, nullptr, PiiKind::NationalId},
      {nie, cue_list(kNieCues), "es-nie", ignore_date<nie_valid>, nullptr, PiiKind::NationalId},
  };
}
}  // namespace countries

}  // namespace corvanelle::masking
