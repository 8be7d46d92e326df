// Check algorithms behind the national ID recognisers: each takes the matched text of one candidate (with
// whatever separators its pattern let through) and says whether it is a well-formed number of its kind.
// All are pure functions of their input, except za_id_valid and uen_valid, which also read today's date
// (their *_on forms take the date instead, for tests).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvanelle::masking {

// ---- digit readers ----
// ASCII digits collected, Unicode white space and "-" skipped, anything else (or a count other than n) → none.
std::optional<std::string> digits_exact(std::string_view text, std::size_t n);
// Like digits_exact but skips only " ", "-" and ":" and imposes no count.
std::optional<std::string> aadhaar_digits(std::string_view text);
// Every "-" removed; the rest must be exactly 13 ASCII digits.
std::optional<std::string> korean_digits(std::string_view text);
// " " and "-" removed, ASCII a-z upper-cased.
std::string spanish_compact(std::string_view text);
// The usual Luhn check over a string of ASCII digits (false for the empty string).
bool luhn_ok(std::string_view digits);

// ---- dates ----
struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};
// Today as days since 1970-01-01 (UTC, rounded down); day 0 when the clock reads earlier than 1970.
std::int64_t today_days();
// Days since 1970-01-01 to the proleptic Gregorian date.
CivilDate civil_from_days(std::int64_t days);
// The date to days since 1970-01-01.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
bool is_leap_year(std::int64_t year);
unsigned days_in_month(std::int64_t year, unsigned month);

// ---- checks (the recogniser that uses each in the comment) ----
bool abn_valid(std::string_view text);             // au-abn, au-abn-grouped
bool acn_valid(std::string_view text);             // au-acn
bool tfn_valid(std::string_view text);             // au-tfn
bool medicare_valid(std::string_view text);        // au-medicare
bool sin_valid(std::string_view text);             // ca-sin
bool hetu_valid(std::string_view text);            // fi-hetu
bool steuer_id_valid(std::string_view text);       // de-tax-id
bool aadhaar_valid(std::string_view text);         // in-aadhaar
bool fiscal_code_valid(std::string_view text);     // it-fiscal-code
bool vat_code_valid(std::string_view text);        // it-vat-code
bool rrn_valid(std::string_view text);             // kr-rrn
bool rrn_fallback(std::string_view text);          // kr-rrn
bool frn_valid(std::string_view text);             // kr-frn
bool frn_fallback(std::string_view text);          // kr-frn
bool brn_valid(std::string_view text);             // kr-brn
bool ph_tin_valid(std::string_view text);          // ph-tin
bool pesel_valid(std::string_view text);           // pl-pesel
bool uen_valid(std::string_view text);             // sg-uen
bool uen_valid_on(std::string_view text, std::int64_t today);
bool za_id_valid(std::string_view text);           // za-id
bool za_id_valid_on(std::string_view text, std::int64_t today);
bool nif_valid(std::string_view text);             // es-nif
bool nie_valid(std::string_view text);             // es-nie
bool personnummer_valid(std::string_view text);    // se-personnummer
bool orgnr_valid(std::string_view text);           // se-orgnr
bool thai_id_valid(std::string_view text);         // th-tn
bool nhs_valid(std::string_view text);             // uk-nhs

// Shared by the country files: the text without the given separator bytes, if what remains is exactly `len`
// ASCII digits (any of the lengths when `len2` is non-zero).
std::optional<std::string> strip_to_digits(std::string_view text, std::string_view separators, std::size_t len,
                                           std::size_t len2 = 0);
// Every ASCII digit of the text, in order; other characters ignored.
std::string collect_ascii_digits(std::string_view text);

}  // namespace corvanelle::masking
