// The detector pipeline: reason codes with their kinds and certainties, the run order, and the
// grading of country recognisers.
#include "masking/detect.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <re2/re2.h>

namespace corvanelle::masking {
namespace {

// Fixed value passed as the `today` argument of every call, so results never depend on the clock.
// The country test passes 12345 instead, to show that the argument reaches the validator.
constexpr std::int64_t kToday = 20000;

// Runs detect_turkish and checks each detection: start ≤ end ≤ text size, and `text` is exactly
// the slice it claims. With the default empty `countries`, only the Turkish detectors run.
std::vector<Detection> run(const std::string& text, std::span<const CountryRecognizer> countries = {},
                           std::int64_t today = kToday) {
  auto out = detect_turkish(text, countries, today);
  for (const auto& d : out) {
    EXPECT_LE(d.start, d.end);
    EXPECT_LE(d.end, text.size());
    EXPECT_EQ(text.substr(d.start, d.end - d.start), d.text);
    // detect_turkish leaves `canonical` unset. In the pipeline tests only merged aliases carry
    // one.
    EXPECT_FALSE(d.canonical.has_value());
  }
  return out;
}

// Each reason code must fire exactly once on a minimal text, with its kind, its certainty and the
// exact value span. The value can be shorter than the text, as with "tckn 12345678951" giving
// "12345678951". `cued` stays false in every case, including the "-cued-" codes.
TEST(DetectTurkish, EveryReasonCodeWithItsKindAndCertainty) {
  struct Case {
    std::string text;
    std::string_view detector;
    PiiKind kind;
    Certainty certainty;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"12345678950", "tckn-checksum", PiiKind::Tckn, Certainty::Validated, "12345678950"},
      {"9876543217", "vkn-checksum", PiiKind::Vkn, Certainty::Validated, "9876543217"},
      {"123 456 789 50", "tckn-grouped", PiiKind::Tckn, Certainty::Validated, "123 456 789 50"},
      {"tckn 123 456 789 51", "tckn-grouped-bad-checksum", PiiKind::Tckn, Certainty::Weak, "123 456 789 51"},
      {"tckn 12345678951", "tckn-cued-bad-checksum", PiiKind::Tckn, Certainty::Weak, "12345678951"},
      {"vkn 9876543218", "vkn-cued-bad-checksum", PiiKind::Vkn, Certainty::Weak, "9876543218"},
      {"iban TR330006100519786457841327", "iban-cued-bad-checksum", PiiKind::Iban, Certainty::Weak,
       "TR330006100519786457841327"},
      {"TR330006100519786457841326", "iban-mod97", PiiKind::Iban, Certainty::Validated, "TR330006100519786457841326"},
      {"4111111111111111", "luhn", PiiKind::CreditCard, Certainty::Validated, "4111111111111111"},
      {"cvv 4111111111111112", "card-cued-bad-luhn", PiiKind::CreditCard, Certainty::Weak, "4111111111111112"},
      {"0532 123 45 67", "phone-tr", PiiKind::Phone, Certainty::Strong, "0532 123 45 67"},
      {"a@b.co", "email", PiiKind::Email, Certainty::Strong, "a@b.co"},
      {"esas 2020/1", "case-cued", PiiKind::CaseNumber, Certainty::Strong, "2020/1"},
      {"2020/1 K.", "case-suffixed", PiiKind::CaseNumber, Certainty::Strong, "2020/1"},
      {"2020/1", "case-bare", PiiKind::CaseNumber, Certainty::Weak, "2020/1"},
      {"Bakırköy Mahkemesi", "court-suffix", PiiKind::Court, Certainty::Strong, "Bakırköy Mahkemesi"},
      {"Gül Sokak", "address-street-type", PiiKind::Address, Certainty::Strong, "Gül Sokak"},
      {"d.t. 1.2.1990", "dob-cued", PiiKind::DateOfBirth, Certainty::Strong, "1.2.1990"},
      {"1.2.1990 doğum", "dob-suffix", PiiKind::DateOfBirth, Certainty::Strong, "1.2.1990"},
      {"34 AB 123", "plate-tr", PiiKind::Plate, Certainty::Strong, "34 AB 123"},
      {"araç 34 XY 123", "plate-tr-foreign-letters", PiiKind::Plate, Certainty::Weak, "34 XY 123"},
      {"araç 34 AB 12", "plate-tr-malformed", PiiKind::Plate, Certainty::Weak, "34 AB 12"},
      {"Eda Tan A.Ş.", "org-legal-form", PiiKind::Organization, Certainty::Strong, "Eda Tan A.Ş."},
      {"Bay Can Tan", "person-role-cue", PiiKind::Person, Certainty::Heuristic, "Can Tan"},
      {"Can Tan", "person-gazetteer", PiiKind::Person, Certainty::Heuristic, "Can Tan"},
      {"Tan Can", "person-capitalised-run", PiiKind::Person, Certainty::Weak, "Tan Can"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.detector) + ": " + c.text);
    const auto out = run(c.text);
    // Other detectors may also fire on the same text. Only detections whose reason code equals the
    // case's are counted, and that count must be 1.
    int hits = 0;
    for (const auto& d : out) {
      if (d.detector != c.detector) continue;
      ++hits;
      EXPECT_EQ(d.kind, c.kind);
      EXPECT_EQ(d.certainty, c.certainty);
      EXPECT_EQ(d.text, c.value);
      EXPECT_FALSE(d.cued);
    }
    EXPECT_EQ(hits, 1);
  }
}

// An empty input and ordinary prose with no numbers or listed names both give no detections.
TEST(DetectTurkish, EmptyTextAndPlainText) {
  EXPECT_TRUE(run("").empty());
  EXPECT_TRUE(run("bugün hava çok güzel, yarın görüşürüz.").empty());
}

// Output follows the order of the detector steps, not the position in the text. "Ali Kaya" opens
// the text, yet the person detectors come last, after the number, contact, case, plate and
// organisation steps.
TEST(DetectTurkish, RunOrderFollowsTheSteps) {
  const std::string text =
      "Sayın Ali Kaya, Esas No: 2021/77 dosyası; TCKN 12345678950, tel 0532 123 45 67, "
      "e-posta ali@ornek.com, plaka 34 ABC 123, Kaya Ltd. Şti.";
  std::vector<std::string_view> order;
  for (const auto& d : run(text)) order.push_back(d.detector);
  const std::vector<std::string_view> expected = {
      // The phone number, read as 11 grouped digits near the cue "TCKN", is also a weak TCKN.
      "tckn-checksum", "tckn-grouped-bad-checksum", "phone-tr", "email", "case-cued", "case-bare",
      "plate-tr",      "org-legal-form", "person-role-cue", "person-gazetteer", "person-capitalised-run"};
  EXPECT_EQ(order, expected);
}

// For one number, a passing checksum gives only the checksum code. A failing one gives the cued
// bad-checksum code only when a cue is near, and nothing otherwise. The cue may be in mixed case
// ("t.c. KİMLİK").
TEST(DetectTurkish, ValidAndCuedBadChecksumNeverBoth) {
  auto detectors = [](const std::string& text) {
    std::vector<std::string_view> v;
    for (const auto& d : run(text)) v.push_back(d.detector);
    return v;
  };
  using V = std::vector<std::string_view>;
  EXPECT_EQ(detectors("T.C. kimlik 12345678950"), V{"tckn-checksum"});
  EXPECT_EQ(detectors("t.c. KİMLİK 12345678951"), V{"tckn-cued-bad-checksum"});
  EXPECT_EQ(detectors("12345678951"), V{});
  // A cue ending 41 bytes before the number does not count.
  EXPECT_EQ(detectors("t.c. kimlik" + std::string(41, ' ') + "12345678951"), V{});
  // "t.c. kimlik" is 11 bytes, so with 29 spaces the cue starts exactly 40 bytes before the number
  // and still counts. With 41 spaces it ends 41 bytes before.
  EXPECT_EQ(detectors("t.c. kimlik" + std::string(29, ' ') + "12345678951"), V{"tckn-cued-bad-checksum"});
}

// Four threads each run the same text 20 times. Every result must equal the single-threaded one,
// so concurrent calls must not change one another's output.
TEST(DetectTurkish, ConcurrentCallsAgree) {
  const std::string text = "Av. Ayşe Kaya, TCKN 12345678950, Gül Sokak No: 3, 0532 123 45 67, Deniz A.Ş.";
  const auto expected = detect_turkish(text, {}, kToday);
  ASSERT_FALSE(expected.empty());
  // One result slot per thread. Each thread writes only its own slot, so the test needs no lock.
  std::vector<std::vector<Detection>> results(4);
  std::vector<std::thread> threads;
  for (auto& r : results)
    threads.emplace_back([&r, &text] {
      for (int i = 0; i < 20; ++i) r = detect_turkish(text, {}, kToday);
    });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, expected);
}

// The check of a masked text asks only for findings of certainty strong and above; it must get exactly those of
// a full run, in the same order.
TEST(DetectTurkish, StrongFindingsAloneAreTheStrongOnesOfAllFindings) {
  // The real country registry is built once for all rounds. That way the country-format pieces
  // ("123-45-6789", "51 824 753 556", …) also produce findings in the mix.
  static const std::vector<CountryRecognizer> registry = build_country_recognisers();
  const std::vector<std::string> pieces = {
      "12345678950", "12345678951", "10000000146", "1234567890", "T.C. kimlik no", "vergi no", "IBAN",
      "TR33 0006 1005 1978 6457 8413 26", "TR33 0006 1005 1978 6457 8413 27", "kart", "4111 1111 1111 1111",
      "4111 1111 1111 1112", "0532 123 45 67", "ayse@ornek.com", "Esas No: 2023/145", "2023/145", "2023/145 E.",
      "İstanbul 3. Asliye Hukuk Mahkemesi", "Atatürk Caddesi No: 5 Daire 4", "doğum tarihi 01.02.1990",
      "34 ABC 123", "34 QW 12", "plaka", "Kaya Gıda A.Ş.", "Sayın Ayşe Yılmaz", "Mehmet Kaya", "Ahmet",
      "51 824 753 556", "123-45-6789", "ssn", "AB 12 34 56 C", "RSSMRA85T10A562S", " ", " ", "\n", ", ", ".",
  };
  // Fixed seed, so the 300 rounds repeat identically on every run.
  std::mt19937 rng(5);
  std::size_t strong = 0, other = 0;
  for (int round = 0; round < 300; ++round) {
    std::string text;
    // 1 to 20 pieces are joined without separators. Numbers, cues and words run into each other,
    // which tests the pattern boundaries.
    const int n = 1 + static_cast<int>(rng() % 20);
    for (int i = 0; i < n; ++i) text += pieces[rng() % pieces.size()];
    SCOPED_TRACE(text);
    std::vector<Detection> expected;
    for (auto& d : detect_turkish(text, registry, kToday)) {
      (d.certainty >= Certainty::Strong ? strong : other) += 1;
      if (d.certainty >= Certainty::Strong) expected.push_back(std::move(d));
    }
    // The StrongAndAbove run must return exactly the strong-and-above findings of the full run, in
    // the same order. Leaving out the weaker steps must not drop, add or reorder a strong finding.
    EXPECT_EQ(detect_turkish(text, registry, kToday, Findings::StrongAndAbove), expected);
  }
  // Both counters must pass 300. Otherwise the equality above could hold only because the random
  // texts found nothing on one side.
  EXPECT_GT(strong, 300u);
  EXPECT_GT(other, 300u);  // and the full runs did find what the check leaves out
}

// Country recognisers through a registry of the test's own.
bool always(std::string_view, std::int64_t) { return true; }
// Validators that ignore their input: `always` passes and `never` fails. `seen_today` holds the
// last `today` that `records_today` was given, and each case resets it to -1.
bool never(std::string_view, std::int64_t) { return false; }
std::int64_t seen_today = -1;
bool records_today(std::string_view, std::int64_t today) {
  seen_today = today;
  return true;
}

// The grading rules, checked below: a passing validator gives Validated. A failing validator
// without a fallback gives Weak when cued and nothing uncued. A failing validator with a passing
// fallback, or no validator at all, gives Strong when cued and Weak uncued. Country findings come
// first, in registry order, before the Turkish ones.
TEST(DetectTurkish, GradesCountryMatchesAndPutsThemFirst) {
  // All five recognisers share this pattern: three digits, a hyphen, three digits, between ASCII
  // word boundaries.
  auto pattern = std::make_shared<const re2::RE2>("\\b[0-9]{3}-[0-9]{3}\\b");
  auto make = [&](std::string_view id, CountryCheck validator, CountryCheck fallback) {
    CountryRecognizer r;
    r.pattern = pattern;
    // The cued case puts "numero" right before the value. The other cases have no cue.
    r.cues = {"numero", "id"};
    r.id = id;
    r.validator = validator;
    r.fallback = fallback;
    r.kind = PiiKind::TaxNumber;
    return r;
  };
  const std::vector<CountryRecognizer> registry = {
      make("valid", always, nullptr),        make("invalid", never, nullptr),
      make("fallback", never, always),       make("no-check", nullptr, nullptr),
      make("dated", records_today, nullptr),
  };
  struct Case {
    std::string text;
    std::vector<std::pair<std::string_view, Certainty>> expected;
    bool cued;
  };
  const std::vector<Case> cases = {
      {"123-456",
       {{"valid", Certainty::Validated}, {"fallback", Certainty::Weak}, {"no-check", Certainty::Weak},
        {"dated", Certainty::Validated}},
       false},
      {"numero 123-456",
       {{"valid", Certainty::Validated}, {"invalid", Certainty::Weak}, {"fallback", Certainty::Strong},
        {"no-check", Certainty::Strong}, {"dated", Certainty::Validated}},
       true},
      // A Turkish letter next to the number is a non-word character for these ASCII boundaries.
      {"ş123-456ş",
       {{"valid", Certainty::Validated}, {"fallback", Certainty::Weak}, {"no-check", Certainty::Weak},
        {"dated", Certainty::Validated}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    seen_today = -1;
    // A valid TCKN is appended so that a Turkish finding follows the country ones, which makes the
    // output size expected + 1. `today` 12345 must reach `records_today`.
    const auto out = run(c.text + " 12345678950", registry, 12345);
    // An ASSERT, so the indexing below stays in range.
    ASSERT_EQ(out.size(), c.expected.size() + 1);
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(out[i].detector, c.expected[i].first);
      EXPECT_EQ(out[i].certainty, c.expected[i].second);
      EXPECT_EQ(out[i].cued, c.cued);
      EXPECT_EQ(out[i].kind, PiiKind::TaxNumber);
      EXPECT_EQ(out[i].text, "123-456");
    }
    EXPECT_EQ(out.back().detector, "tckn-checksum");
    // `seen_today` was reset for this case, so 12345 proves that this call passed its `today` to
    // the validator.
    EXPECT_EQ(seen_today, 12345);
  }
}

}  // namespace
}  // namespace corvanelle::masking
