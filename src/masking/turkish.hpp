// Recognisers of Turkish numbers that carry a check: T.C. kimlik numarası (TCKN), vergi kimlik
// numarası (VKN), IBAN, payment cards and vehicle plates.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "masking/kinds.hpp"

namespace corvanelle::masking {

inline constexpr std::array<std::string_view, 6> kTcknCues{"t.c. kimlik", "tc kimlik",  "t.c kimlik",
                                                           "tckn",        "kimlik no", "kimlik numarası"};
inline constexpr std::array<std::string_view, 4> kVknCues{"vergi kimlik", "vkn", "vergi no", "vergi numarası"};
inline constexpr std::array<std::string_view, 4> kIbanCues{"iban", "hesap no", "hesap numarası", "hesabına"};
inline constexpr std::array<std::string_view, 8> kCardCues{"kredi kartı", "kredi kartım", "banka kartı",
                                                           "kart no",     "kart numara",  "kartla ödeme",
                                                           "cvv",         "son kullanma"};
inline constexpr std::array<std::string_view, 9> kPlateCues{"plaka", "plakalı", "plakası", "plakam", "araç",
                                                            "araba", "otopark", "tescil",  "ruhsat"};

// The compiled patterns. Those written with Unicode word boundaries carry the value in group 1
// between consumed guards; the plate is group 1 as written.
struct TurkishNumberPatterns {
  std::unique_ptr<const re2::RE2> tckn;          // \b[1-9][0-9]{10}\b
  std::unique_ptr<const re2::RE2> vkn;           // \b[0-9]{10}\b
  std::unique_ptr<const re2::RE2> tckn_grouped;  // [0-9][0-9 .\-]{9,22}[0-9]
  std::unique_ptr<const re2::RE2> iban_cued;     // \b[A-Z]{2}[0-9]{2}[0-9A-Z ]{10,32}[0-9A-Z]\b
  std::unique_ptr<const re2::RE2> iban_start;    // \b[A-Z]{2}[0-9]{2}
  std::unique_ptr<const re2::RE2> card;          // \b[0-9](?:[ \-]?[0-9]){12,18}\b
  std::unique_ptr<const re2::RE2> plate;
};
// Built once per process on first use; read-only afterwards.
const TurkishNumberPatterns& turkish_number_patterns();

bool tckn_valid(std::string_view s);
bool vkn_valid(std::string_view s);
bool iban_valid(std::string_view s);
// The digit values of a string of ASCII digits.
std::vector<int> digits_of(std::string_view ascii_digits);
// The total IBAN length of a two-letter country code, from the system's own table.
std::optional<std::size_t> iban_length(std::string_view country_code);
// The ASCII digits of `s`, in order.
std::string ascii_digits(std::string_view s);
// The Luhn check over a string of ASCII digits.
bool luhn_valid(std::string_view ascii_digits);
// From a start found by the IBAN start pattern, the end of the IBAN (only when the span passes the
// check and is not glued to a following letter or digit).
std::optional<std::size_t> iban_span_end(std::string_view text, std::size_t start);

enum class PlateShape { WellFormed, ForeignLetters, Malformed };
PlateShape plate_shape(std::string_view plate);

// Steps of the pipeline: the number recognisers (TCKN to cards) and the plates.
void detect_turkish_numbers(std::string_view text, std::vector<Detection>& out, Findings findings = Findings::All);
void detect_plates(std::string_view text, std::vector<Detection>& out, Findings findings = Findings::All);

}  // namespace corvanelle::masking
