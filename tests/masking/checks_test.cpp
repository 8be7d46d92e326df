// The national ID check algorithms: published sample numbers where they exist, else a number whose check
// digit follows the rule, each beside a one-digit variant; plus the rules' own edge cases.
#include <gtest/gtest.h>

#include "masking/checks.hpp"

namespace corvanelle::masking {
namespace {

using Check = bool (*)(std::string_view);

// One row of the table holds four things: a label that SCOPED_TRACE shows on failure, the check
// under test, the input as written, and whether the check must accept it. Every check takes a
// string_view and answers only yes or no, so valid and invalid rows are compared the same way.
struct Case {
  const char* name;
  Check check;
  const char* text;
  bool valid;
};

// Rows come in groups per check: an accepted number, then the same number with one character
// changed, then separators or lengths the check must refuse or allow. Some rows pin a rule's
// edges. The Medicare final digit changes nothing (1 and 9 both pass). 29 February passes in 2000
// and fails in 2001. A tax ID digit may repeat three times but not four. The Korean fallbacks
// accept a wrong check digit but refuse the right one, and region 96 is refused by both.
TEST(Checks, SampleNumbersAndVariants) {
  const Case cases[] = {
      {"abn published", abn_valid, "51 824 753 556", true},
      {"abn variant", abn_valid, "51 824 753 557", false},
      {"abn letter inside", abn_valid, "51 824 753 55x", false},
      {"abn nbsp grouped", abn_valid, "51\u00a0824\u00a0753\u00a0556", true},
      {"abn too short", abn_valid, "5182475355", false},
      {"acn published", acn_valid, "004 085 616", true},
      {"acn variant", acn_valid, "004 085 617", false},
      {"acn other char", acn_valid, "004.085.616", false},
      {"tfn sample", tfn_valid, "123 456 782", true},
      {"tfn variant", tfn_valid, "123 456 783", false},
      {"medicare sample", medicare_valid, "2123 45670 1", true},
      {"medicare issue number free", medicare_valid, "2123 45670 9", true},
      {"medicare variant", medicare_valid, "2123 45671 1", false},
      {"medicare slash", medicare_valid, "2123/45670/1", false},
      {"sin published", sin_valid, "046 454 286", true},
      {"sin hyphens", sin_valid, "046-454-286", true},
      {"sin variant", sin_valid, "046 454 287", false},
      {"sin dot", sin_valid, "046.454.286", false},
      {"hetu published", hetu_valid, "131052-308T", true},
      {"hetu lower check", hetu_valid, "131052-308t", true},
      {"hetu variant", hetu_valid, "131052-308U", false},
      {"hetu 29 feb non-leap 2001", hetu_valid, "290201A123J", false},
      {"hetu 29 feb leap 2000", hetu_valid, "290200A1239", true},
      {"hetu plus is 1800s", hetu_valid, "010190+123M", true},
      {"hetu bad century sign", hetu_valid, "010190G123M", false},
      {"hetu month 13", hetu_valid, "011390-123M", false},
      {"hetu wrong length", hetu_valid, "131052-308T1", false},
      {"steuer sample", steuer_id_valid, "86095742719", true},
      {"steuer sample 2", steuer_id_valid, "65929970489", true},
      {"steuer with spaces", steuer_id_valid, "86 095 742 719", true},
      {"steuer variant", steuer_id_valid, "86095742718", false},
      {"steuer digit three times", steuer_id_valid, "11212345673", true},
      {"steuer digit four times", steuer_id_valid, "11112345678", false},
      {"steuer leading zero", steuer_id_valid, "06095742719", false},
      {"aadhaar rule", aadhaar_valid, "2341 2341 2346", true},
      {"aadhaar colons", aadhaar_valid, "2341:2341:2346", true},
      {"aadhaar variant", aadhaar_valid, "234123412347", false},
      {"aadhaar starts with 1", aadhaar_valid, "134123412346", false},
      {"aadhaar palindrome with valid verhoeff", aadhaar_valid, "200009900002", false},
      {"aadhaar dot", aadhaar_valid, "2341.2341.2346", false},
      {"fiscal published", fiscal_code_valid, "RSSMRA85T10A562S", true},
      {"fiscal lower case", fiscal_code_valid, "rssmra85t10a562s", true},
      {"fiscal variant", fiscal_code_valid, "RSSMRA85T10A562T", false},
      {"fiscal wrong length", fiscal_code_valid, "RSSMRA85T10A562", false},
      {"vat rule", vat_code_valid, "07643520567", true},
      {"vat underscores", vat_code_valid, "0_7_6_4_3_5_2_0_5_6_7", true},
      {"vat variant", vat_code_valid, "07643520568", false},
      {"vat all zeros", vat_code_valid, "00000000000", false},
      {"rrn rule", rrn_valid, "900101-1234568", true},
      {"rrn variant", rrn_valid, "900101-1234569", false},
      {"rrn fallback on bad check digit", rrn_fallback, "900101-1234569", true},
      {"rrn fallback not on valid", rrn_fallback, "900101-1234568", false},
      {"rrn region 96 valid fails", rrn_valid, "900101-1964568", false},
      {"rrn region 96 fallback fails", rrn_fallback, "900101-1964569", false},
      {"frn rule", frn_valid, "900101-5234561", true},
      {"frn variant", frn_valid, "900101-5234562", false},
      {"frn fallback", frn_fallback, "900101-5234562", true},
      {"brn rule", brn_valid, "123-45-67891", true},
      {"brn variant", brn_valid, "123-45-67892", false},
      {"ph tin rule", ph_tin_valid, "123-456-782", true},
      {"ph tin with branch", ph_tin_valid, "123-456-782-000", true},
      {"ph tin variant", ph_tin_valid, "123-456-783", false},
      {"ph tin ten digits", ph_tin_valid, "123-456-782-0", false},
      {"pesel published", pesel_valid, "44051401359", true},
      {"pesel variant", pesel_valid, "44051401358", false},
      {"nif rule", nif_valid, "12345678Z", true},
      {"nif hyphen lower", nif_valid, "12345678-z", true},
      {"nif variant", nif_valid, "12345678A", false},
      {"nif no letter", nif_valid, "123456789", false},
      {"nie rule", nie_valid, "X1234567L", true},
      {"nie variant", nie_valid, "X1234567M", false},
      {"nie without prefix", nie_valid, "01234567L", false},
      {"personnummer published", personnummer_valid, "811218-9876", true},
      {"personnummer twelve digits", personnummer_valid, "19811218-9876", true},
      {"personnummer variant", personnummer_valid, "811218-9877", false},
      {"personnummer coordination day", personnummer_valid, "811278-9873", true},
      {"personnummer month 13", personnummer_valid, "811318-9875", false},
      {"orgnr published", orgnr_valid, "556016-0680", true},
      {"orgnr variant", orgnr_valid, "556016-0681", false},
      {"orgnr third digit below 2", orgnr_valid, "551016-0681", false},
      {"thai rule", thai_id_valid, "1101700207030", true},
      {"thai variant", thai_id_valid, "1101700207031", false},
      {"thai remainder 0 gives 1", thai_id_valid, "1000000000131", true},
      {"thai remainder 1 gives 0", thai_id_valid, "1000000000050", true},
      {"nhs published", nhs_valid, "943 476 5919", true},
      {"nhs variant", nhs_valid, "943 476 5918", false},
  };
  // EXPECT_EQ does not stop the loop, so every row runs even after one fails. The trace names the
  // row and the streamed text shows its input.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.check(c.text), c.valid) << c.text;
  }
}

// These checks take the current day as a day count, so fixed days make the results repeatable. The
// same South African number, or Singapore local-company UEN, flips from refused to accepted once
// the given day reaches its birth date or registration year.
TEST(Checks, DateDependentChecksReadTheGivenDay) {
  // Days counted from 1970-01-01, the scale days_from_civil shares with civil_from_days; the
  // CivilDates test maps 0 to that date.
  const std::int64_t mid_2025 = days_from_civil(2025, 6, 1);
  struct DateCase {
    const char* name;
    bool (*check)(std::string_view, std::int64_t);
    const char* text;
    std::int64_t today;
    bool valid;
  };
  // With today in 2025, the year pair 99 is above 25 and so reads as 1999, not 2099. The 251231
  // number is a birth date after mid-2025, so it is refused on that day and accepted from
  // 2026-01-01.
  const DateCase cases[] = {
      {"za published", za_id_valid_on, "8001015009087", mid_2025, true},
      {"za variant", za_id_valid_on, "8001015009088", mid_2025, false},
      {"za leap day 2024", za_id_valid_on, "2402295009084", mid_2025, true},
      {"za birth after today", za_id_valid_on, "2512315009086", mid_2025, false},
      {"za same number once that day has passed", za_id_valid_on, "2512315009086", days_from_civil(2026, 1, 1),
       true},
      {"za two-digit year above current reads 19yy", za_id_valid_on, "9901015009087", mid_2025, true},
      {"za citizenship 3", za_id_valid_on, "8001015009387", mid_2025, false},
      {"uen business", uen_valid_on, "53123456L", mid_2025, true},
      {"uen business variant", uen_valid_on, "53123456M", mid_2025, false},
      {"uen local company", uen_valid_on, "201912345R", mid_2025, true},
      {"uen local company variant", uen_valid_on, "201912345K", mid_2025, false},
      {"uen local company future year", uen_valid_on, "203012345N", mid_2025, false},
      {"uen local company year reached", uen_valid_on, "203012345N", days_from_civil(2030, 1, 1), true},
      {"uen third form", uen_valid_on, "T08LL0001K", mid_2025, true},
      {"uen third form lower", uen_valid_on, "t08ll0001k", mid_2025, true},
      {"uen third form variant", uen_valid_on, "T08LL0001A", mid_2025, false},
      {"uen third form unknown entity type", uen_valid_on, "T08ZZ0001K", mid_2025, false},
      {"uen other length", uen_valid_on, "5312345L", mid_2025, false},
  };
  // Each row calls its check with its own day, so rows with different days cannot affect one
  // another.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.check(c.text, c.today), c.valid) << c.text;
  }
}

// The readers turn separated text into a bare digit string, or nothing. digits_exact keeps ASCII
// digits, skips spaces and hyphens, and refuses a letter or any count other than the one asked
// for. The Aadhaar reader also skips colons but refuses a tab. The Korean reader takes a hyphen
// but not a space. spanish_compact also upper-cases the letter while removing separators.
TEST(Checks, DigitReaders) {
  EXPECT_EQ(digits_exact("12 3-4", 4), "1234");
  EXPECT_EQ(digits_exact("12\u20073", 3), "123");  // figure space is White_Space
  EXPECT_EQ(digits_exact("12a3", 3), std::nullopt);
  // Asking for zero digits from empty text yields nullopt, so a zero-length read is refused rather
  // than returning an empty string.
  EXPECT_EQ(digits_exact("", 0), std::nullopt);
  EXPECT_EQ(digits_exact("\u0661\u0662", 2), std::nullopt);  // non-ASCII digits are not collected
  EXPECT_EQ(aadhaar_digits("12:3 4-"), "1234");
  EXPECT_EQ(aadhaar_digits("12\t34"), std::nullopt);
  EXPECT_EQ(korean_digits("900101-1234568"), "9001011234568");
  EXPECT_EQ(korean_digits("900101 1234568"), std::nullopt);
  EXPECT_EQ(spanish_compact("12 345-678z"), "12345678Z");
}

// Each row must convert both ways: days to date and date back to days. Day 59 is 31 days of
// January plus 28 of February 1970, giving 1 March. Day 11016 is 30 years of 365 days plus the 7
// leap days of 1972 to 1996 (10957), plus 59, giving 29 February 2000. Day -1 shows that days
// before the epoch come out as the previous date.
TEST(Checks, CivilDates) {
  struct DateCase {
    std::int64_t days;
    CivilDate date;
  };
  const DateCase cases[] = {{0, {1970, 1, 1}}, {59, {1970, 3, 1}}, {11016, {2000, 2, 29}}, {-1, {1969, 12, 31}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.days);
    auto d = civil_from_days(c.days);
    EXPECT_EQ(d.year, c.date.year);
    EXPECT_EQ(d.month, c.date.month);
    EXPECT_EQ(d.day, c.date.day);
    EXPECT_EQ(days_from_civil(c.date.year, c.date.month, c.date.day), c.days);
  }
  // 1900 is divisible by 100 but not by 400, so its February has 28 days. 2000 is divisible by 400
  // and 2024 by 4, so both have 29.
  EXPECT_EQ(days_in_month(1900, 2), 28u);
  EXPECT_EQ(days_in_month(2000, 2), 29u);
  EXPECT_EQ(days_in_month(2024, 2), 29u);
}

}  // namespace
}  // namespace corvanelle::masking
