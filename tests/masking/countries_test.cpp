// Each country recogniser on its own: the candidates its pattern finds in a text and that its fallback or
// check accepts (the grading by cue words belongs to the detector pipeline).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "masking/countries/countries.hpp"
#include "masking/detect.hpp"

namespace corvanelle::masking {
namespace {

// Built once on first use and shared by every test. A test that needs altered recognisers copies
// the vector first, as the digit-reach test does.
const std::vector<CountryRecognizer>& registry() {
  static const std::vector<CountryRecognizer> r = build_country_recognisers();
  return r;
}

// Linear search by id. An unknown id returns nullptr, which the tests assert against before use.
const CountryRecognizer* find(std::string_view id) {
  for (const auto& r : registry())
    if (r.id == id) return &r;
  return nullptr;
}

struct Scan {
  std::vector<std::string> matches;   // every candidate of the pattern
  std::vector<std::string> accepted;  // those the fallback or the check lets through
};

// Walks the text with the recogniser's compiled pattern. It collects every unanchored match in
// order and, separately, those that pass. Matching resumes after each match, so matches do not
// overlap. A candidate is kept if the fallback accepts it, or if there is no validator, or if the
// validator accepts it. today goes to both, so date-dependent checks can read it.
Scan scan(const CountryRecognizer& r, std::string_view text, std::int64_t today) {
  Scan out;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece m;
  std::size_t pos = 0;
  // Match searches only from pos to the end but keeps the whole text as input, so boundary
  // assertions still see the characters before pos. pos may equal the size, which allows a final
  // empty match.
  while (pos <= text.size() && r.pattern->Match(input, pos, text.size(), re2::RE2::UNANCHORED, &m, 1)) {
    std::string_view s(m.data(), m.size());
    out.matches.emplace_back(s);
    bool ok = (r.fallback && r.fallback(s, today)) || !r.validator || r.validator(s, today);
    if (ok) out.accepted.emplace_back(s);
    // Resume at the byte after the match, measured from the text's start, since m points into the
    // same buffer.
    pos = static_cast<std::size_t>(m.data() - text.data()) + m.size();
    // An empty match would otherwise leave pos unchanged and loop forever.
    if (m.empty()) ++pos;
  }
  return out;
}

using Strings = std::vector<std::string>;

// Fixes the registry's order and some facts about its members. Every recogniser has cue words and
// a compiled pattern. Only the two Korean resident numbers have a fallback, and 13 have no
// validator. au-acn and au-tfn share one compiled pattern object, so their checks alone tell them
// apart.
TEST(Countries, RegistryOrderAndKinds) {
  const char* ids[] = {"au-abn", "au-abn-grouped", "au-acn", "au-tfn", "au-medicare", "ca-sin", "fi-hetu",
                       "de-tax-id", "in-aadhaar", "in-pan", "in-gstin", "in-voter", "it-fiscal-code", "it-vat-code",
                       "kr-rrn", "kr-frn", "kr-brn", "kr-driver-license", "kr-passport", "ph-tin", "ph-passport",
                       "ph-umid", "pl-pesel", "sg-nric-fin", "sg-uen", "za-id", "es-nif", "es-nie",
                       "se-personnummer", "se-orgnr", "th-tn", "uk-nhs", "uk-nino", "uk-driving-licence",
                       "uk-passport", "us-ssn", "us-itin"};
  const auto& r = registry();
  // The id list doubles as the expected size, 37 recognisers.
  ASSERT_EQ(r.size(), std::size(ids));
  int without_check = 0;
  for (std::size_t i = 0; i < r.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    EXPECT_EQ(r[i].id, ids[i]);
    EXPECT_FALSE(r[i].cues.empty());
    EXPECT_TRUE(r[i].pattern && r[i].pattern->ok());
    EXPECT_EQ(r[i].fallback != nullptr, r[i].id == "kr-rrn" || r[i].id == "kr-frn");
    if (!r[i].validator) ++without_check;
  }
  EXPECT_EQ(without_check, 13);
  EXPECT_EQ(r[2].pattern, r[3].pattern);  // au-acn and au-tfn share one pattern
  EXPECT_EQ(find("au-abn")->kind, PiiKind::TaxNumber);
  EXPECT_EQ(find("au-medicare")->kind, PiiKind::NationalId);
  EXPECT_EQ(find("us-itin")->kind, PiiKind::TaxNumber);
}

// Each case names a recogniser, a text, the candidates it must accept in order, and how many the
// pattern finds. A count above the accepted list means the check refused a candidate. A count of 0
// means the pattern itself rules the text out, as for wrong lengths, a letter glued in front,
// mixed separators, or an out-of-range month, region or prefix.
TEST(Countries, Recognisers) {
  struct Case {
    const char* id;
    const char* name;
    const char* text;
    Strings accepted;
    std::size_t matches;  // candidates found, accepted or not
  };
  const Case cases[] = {
      {"au-abn", "valid", "51824753556", {"51824753556"}, 1},
      {"au-abn", "embedded, Turkish letter after", "ABN: 51824753556ş.", {"51824753556"}, 1},
      {"au-abn", "two in one text", "51824753556 ve 51824753556", {"51824753556", "51824753556"}, 2},
      {"au-abn", "wrong check digit", "51824753557", {}, 1},
      {"au-abn", "wrong length", "5182475355", {}, 0},
      {"au-abn", "glued to a word character", "x51824753556", {}, 0},
      {"au-abn-grouped", "valid", "no 51 824 753 556 here", {"51 824 753 556"}, 1},
      {"au-abn-grouped", "no-break spaces", "51\u00a0824\u00a0753\u00a0556", {"51\u00a0824\u00a0753\u00a0556"}, 1},
      {"au-acn", "valid", "ACN 004 085 616", {"004 085 616"}, 1},
      {"au-acn", "tfn sample fails acn", "123 456 782", {}, 1},
      {"au-tfn", "valid", "TFN 123 456 782", {"123 456 782"}, 1},
      {"au-tfn", "wrong check digit", "123 456 783", {}, 1},
      {"au-medicare", "valid", "2123 45670 1", {"2123 45670 1"}, 1},
      {"au-medicare", "first digit outside 2-6", "7123 45670 1", {}, 0},
      {"ca-sin", "hyphens and spaces", "130-692-544 / 130 692 544", {"130-692-544", "130 692 544"}, 2},
      {"ca-sin", "mixed separators", "130-692 544", {}, 0},
      {"ca-sin", "wrong check digit", "130-692-545", {}, 1},
      {"ca-sin", "first digit 0 or 8", "046-454-286 846-454-286", {}, 0},
      {"fi-hetu", "valid", "hetu 131052-308T", {"131052-308T"}, 1},
      {"fi-hetu", "lower case sign and check", "131052a308t", {"131052a308t"}, 1},
      {"fi-hetu", "wrong check", "131052-308U", {}, 1},
      {"de-tax-id", "valid", "IdNr 86095742719", {"86095742719"}, 1},
      {"de-tax-id", "wrong check digit", "86095742718", {}, 1},
      {"in-aadhaar", "valid", "234123412346", {"234123412346"}, 1},
      {"in-aadhaar", "wrong check digit", "234123412347", {}, 1},
      {"in-aadhaar", "wrong length", "23412341234", {}, 0},
      {"in-pan", "valid", "PAN ABCPE1234F", {"ABCPE1234F"}, 1},
      {"in-pan", "fourth letter outside the set", "ABCXE1234F", {}, 0},
      {"in-gstin", "valid", "22AAAAA0000A1Z5", {"22AAAAA0000A1Z5"}, 1},
      {"in-gstin", "lower-case z", "22aaaaa0000a1z5", {"22aaaaa0000a1z5"}, 1},
      {"in-voter", "valid", "ABC1234567", {"ABC1234567"}, 1},
      {"in-voter", "too short", "ABC123456", {}, 0},
      {"it-fiscal-code", "valid", "CF: RSSMRA85T10A562S", {"RSSMRA85T10A562S"}, 1},
      {"it-fiscal-code", "wrong check letter", "RSSMRA85T10A562T", {}, 1},
      {"it-vat-code", "valid", "P.IVA 07643520567", {"07643520567"}, 1},
      {"it-vat-code", "underscores", "0_7_6_4_3_5_2_0_5_6_7", {"0_7_6_4_3_5_2_0_5_6_7"}, 1},
      {"it-vat-code", "wrong check digit", "07643520568", {}, 1},
      {"kr-rrn", "valid", "900101-1234568", {"900101-1234568"}, 1},
      {"kr-rrn", "bad check digit kept by the fallback", "900101-1234569", {"900101-1234569"}, 1},
      {"kr-rrn", "region 96 with bad check digit", "900101-1964569", {}, 1},
      {"kr-rrn", "month 13", "901301-1234568", {}, 0},
      {"kr-frn", "valid", "9001015234561", {"9001015234561"}, 1},
      {"kr-brn", "valid", "123-45-67891", {"123-45-67891"}, 1},
      {"kr-brn", "wrong check digit", "123-45-67892", {}, 1},
      {"kr-driver-license", "valid", "11-22-123456-78", {"11-22-123456-78"}, 1},
      {"kr-driver-license", "region 29", "29-22-123456-78", {}, 0},
      {"kr-passport", "two forms", "M12345678, m123a4567", {"M12345678", "m123a4567"}, 2},
      {"ph-tin", "nine and twelve digits", "123-456-782 / 123-456-782-000", {"123-456-782", "123-456-782-000"}, 2},
      {"ph-tin", "wrong check digit", "123-456-783", {}, 1},
      {"ph-passport", "valid", "P1234567A", {"P1234567A"}, 1},
      {"ph-umid", "valid", "1234-1234567-1", {"1234-1234567-1"}, 1},
      {"pl-pesel", "valid", "PESEL 44051401359", {"44051401359"}, 1},
      {"pl-pesel", "wrong check digit", "44051401358", {}, 1},
      {"pl-pesel", "month 13", "44131401359", {}, 0},
      {"sg-nric-fin", "valid", "NRIC S1234567D", {"S1234567D"}, 1},
      {"sg-uen", "three forms", "53123456L 201912345R T08LL0001K", {"53123456L", "201912345R", "T08LL0001K"}, 3},
      {"sg-uen", "wrong check letter", "53123456M", {}, 1},
      {"za-id", "valid", "ID 8001015009087", {"8001015009087"}, 1},
      {"za-id", "wrong check digit", "8001015009088", {}, 1},
      {"es-nif", "valid", "DNI 12345678Z", {"12345678Z"}, 1},
      {"es-nif", "wrong letter", "12345678A", {}, 1},
      {"es-nie", "valid", "NIE X1234567L", {"X1234567L"}, 1},
      {"se-personnummer", "ten and twelve digits", "811218-9876, 19811218-9876", {"811218-9876", "19811218-9876"}, 2},
      {"se-personnummer", "wrong check digit", "811218-9877", {}, 1},
      {"se-orgnr", "valid", "orgnr 556016-0680", {"556016-0680"}, 1},
      {"th-tn", "valid", "1101700207030", {"1101700207030"}, 1},
      {"th-tn", "wrong check digit", "1101700207031", {}, 1},
      {"uk-nhs", "valid", "NHS 943 476 5919", {"943 476 5919"}, 1},
      {"uk-nhs", "wrong check digit", "943-476-5918", {}, 1},
      {"uk-nino", "valid", "AB 12 34 56 C", {"AB 12 34 56 C"}, 1},
      {"uk-nino", "excluded prefix", "DA123456C", {}, 0},
      {"uk-driving-licence", "valid", "MORGA657054SM9IJ", {"MORGA657054SM9IJ"}, 1},
      {"uk-passport", "valid", "AB1234567", {"AB1234567"}, 1},
      {"uk-passport", "lower case", "ab1234567", {}, 0},
      {"us-ssn", "three separators", "123-45-6789 123 45 6789 123.45.6789", {"123-45-6789", "123 45 6789", "123.45.6789"}, 3},
      {"us-ssn", "mixed separators", "123-45 6789", {}, 0},
      {"us-ssn", "area 666 and 000", "666-45-6789 000-45-6789", {}, 0},
      {"us-ssn", "group 00 and serial 0000", "123-00-6789 123-45-0000", {}, 0},
      {"us-itin", "valid", "912-70-1234", {"912-70-1234"}, 1},
      {"us-itin", "group 93", "912-93-1234", {}, 0},
  };
  // The real current day, so za-id and sg-uen read their dates against today; the cases use only
  // birth dates and years already past.
  const std::int64_t today = detect_today_days();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + ": " + c.name);
    const CountryRecognizer* r = find(c.id);
    ASSERT_NE(r, nullptr);
    Scan s = scan(*r, c.text, today);
    // Accepted lists are compared as vectors, so order and repeats matter: the same number found
    // twice must be accepted twice.
    EXPECT_EQ(s.accepted, c.accepted);
    EXPECT_EQ(s.matches.size(), c.matches);
  }
}

TEST(Countries, PatternsTakeDigitsAndSpacesInTheirUnicodeSense) {
  // unicode_pattern_text rewrites \d into a form without that escape, so digits of other scripts
  // match too.
  EXPECT_EQ(countries::unicode_pattern_text(R"(\b\d{2}\s\d\b)").find("\\d"), std::string::npos);
  // Arabic-Indic digits are candidates of a \d pattern, but the checks read ASCII digits only.
  Scan s = scan(*find("kr-passport"), "M\u0661\u0662\u0663A4567", 0);
  // One candidate is found; whether its check accepts it is not asserted here.
  EXPECT_EQ(s.matches.size(), 1u);
}

// The detector searches digit-bound patterns only around digits; it must find exactly what a search of the whole
// text finds. Texts are random mixes of numbers of every country, digits of other scripts, case-folding letters,
// separators and long runs of letters that put digits near the edge of the searched stretches.
TEST(Countries, SearchAroundDigitsFindsWhatTheWholeTextSearchFinds) {
  // In this copy digit_reach is cleared, so detect_turkish searches the whole text for every
  // recogniser. It is compared with the registry's own settings, where a positive reach limits the
  // search to stretches around digits.
  std::vector<CountryRecognizer> whole = registry();
  std::size_t bound = 0;
  for (auto& r : whole) {
    bound += r.digit_reach > 0 ? 1 : 0;
    r.digit_reach = 0;
  }
  // bound counts the copies whose reach was positive before it was cleared, which must be one less
  // than the registry size.
  EXPECT_EQ(bound, registry().size() - 1);  // all but the fiscal code, whose digits may be letters
  const std::vector<std::string> pieces = {
      "51824753556", "51 824 753 556", "51\u00a0824\u00a0753\u00a0556", "004 085 616", "2123 45670 1",
      "130-692-544", "131052-308T", "ABCPE1234F", "27AAPFU0939F1ZV", "27AAPFUAAAAAAZV",
      "27\u212a\u212a\u212a\u212a\u212a\u212a\u212a\u212a\u212a\u212a\u212aZ\u212a", "\u212a\u212a\u212a\u212a\u212a657054\u212a\u212a9\u212a\u212a", "ABC1234567", "RSSMRA85T10A562S",
      "RSSMRAURTMLARSNL", "12345678903", "123_456_789_03", "800101-1234567", "8001015234567", "123-45-67890",
      "11-22-333333-44", "M12345678", "S123A4567", "123-456-789-000", "P1234567A", "0001-2345678-9",
      "44051401359", "S1234567D", "T08LL1234A", "8001015009087", "12345678Z", "X1234567L", "811218-9876",
      "556036-0793", "1101700230705", "943 476 5919", "AB 12 34 56 C", "MORGA657054SM9IJ", "AB1234567",
      "123-45-6789", "123 45 6789", "912-70-1234", "\u0661\u0662\u0663", "\uff11\uff12\uff13", "\u212a",
      "\u017f", "ş", "İ", "ı", " ", "-", "_", ".", "+", "/", "\n", "\u00a0", "\u3000", "7", "98", "0",
      "ve", "Mahkemesi", "Atatürk", "tckn", "ssn", "rrn", "codice fiscale",
      std::string(58, 'a'), std::string(63, 'b'), std::string(64, 'c'), std::string(65, 'd'), std::string(70, 'e'),
  };
  // A fixed seed makes the 400 texts the same on every run, so a failure reproduces. Each text
  // joins 1 to 40 random pieces.
  std::mt19937 rng(42);
  for (int round = 0; round < 400; ++round) {
    std::string text;
    const int n = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) text += pieces[rng() % pieces.size()];
    SCOPED_TRACE(text);
    // Both runs must report the same detections in the same order, compared field by field on
    // detector, start, end, certainty and the cued flag.
    auto a = detect_turkish(text, registry(), 20000);
    auto b = detect_turkish(text, whole, 20000);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].detector, b[i].detector);
      EXPECT_EQ(a[i].start, b[i].start);
      EXPECT_EQ(a[i].end, b[i].end);
      EXPECT_EQ(a[i].certainty, b[i].certainty);
      EXPECT_EQ(a[i].cued, b[i].cued);
    }
  }
}

}  // namespace
}  // namespace corvanelle::masking
