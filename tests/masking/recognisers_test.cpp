// Positives, negatives and boundary probes of every Turkish recogniser, through the pipeline.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "masking/detect.hpp"
#include "masking/regex.hpp"
#include "masking/turkish.hpp"

namespace corvanelle::masking {
namespace {

// Drives detect_turkish over short Turkish texts and checks, recogniser by recogniser, which spans
// each named detector reports. found runs the whole pipeline with an empty second argument and
// kToday, checks every detection's offsets against its text, and keeps only the texts of one
// detector. run feeds each Case through found under a trace that names it. Each test groups the
// positives, the glued or out-of-range negatives, and the cued versus uncued bad-checksum variants
// of one recogniser, so a case asserts both what is found and what is left alone. Two tests also
// call iban_valid and case_insensitive_word directly.
constexpr std::int64_t kToday = 20000;

// The texts that `detector` reported for `text`, in order.
std::vector<std::string> found(const std::string& text, std::string_view detector) {
  std::vector<std::string> out;
  // Every detection is checked here, not only those of the wanted detector, so a wrong offset from
  // any recogniser fails every case whose text reaches it.
  for (const auto& d : detect_turkish(text, {}, kToday)) {
    // substr counts bytes, so start and end must be byte offsets into the UTF-8 text, with end
    // exclusive; for Turkish letters a character count would slice the wrong bytes.
    EXPECT_EQ(text.substr(d.start, d.end - d.start), d.text);
    // Names are compared exactly, and out keeps the order detect_turkish returns, so expected
    // lists must be written in that order.
    if (d.detector == detector) out.push_back(d.text);
  }
  return out;
}

// One probe: only detections named detector are compared, in order, with expected. An empty
// expected asserts that this detector reports nothing for text, whatever the other detectors
// report.
struct Case {
  std::string name;
  std::string text;
  std::string_view detector;
  std::vector<std::string> expected;
};

// EXPECT rather than ASSERT is used, so every case in the list still runs after one fails.
void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // The trace carries both name and text, so a failure message shows which entry of the list
    // failed.
    SCOPED_TRACE(c.name + ": " + c.text);
    EXPECT_EQ(found(c.text, c.detector), c.expected);
  }
}

// kBadTckn differs from kTckn only in the last digit, so it keeps the eleven-digit shape but fails
// the check.
const std::string kTckn = "12345678950";   // valid
const std::string kTckn2 = "10000000146";  // valid
const std::string kBadTckn = "12345678951";
// kVkn has ten digits; the cases below pair it with 9876543218, which changes only the last digit.
const std::string kVkn = "9876543217";

// A bad checksum is reported under its own detector, and only when a cue such as T.C. Kimlik No or
// TCKN comes first; a valid number must not also show up as cued-bad. ASCII spaces and dots make a
// grouped match, NBSP does not, yet NBSP still counts as a boundary around an ungrouped number.
TEST(Recognisers, Tckn) {
  run({
      {"alone", kTckn, "tckn-checksum", {kTckn}},
      {"two in one text", kTckn + " ve " + kTckn2, "tckn-checksum", {kTckn, kTckn2}},
      {"separated by one space", kTckn + " " + kTckn2, "tckn-checksum", {kTckn, kTckn2}},
      {"after Turkish letters", "Gülşen " + kTckn + "'dir", "tckn-checksum", {kTckn}},
      {"glued to ş before", "ş" + kTckn, "tckn-checksum", {}},
      {"glued to ç after", kTckn + "ç", "tckn-checksum", {}},
      {"glued to ü after", kTckn + "ü", "tckn-checksum", {}},
      {"NBSP around", "no\u00A0" + kTckn + "\u00A0x", "tckn-checksum", {kTckn}},
      {"inside a longer number", "9" + kTckn, "tckn-checksum", {}},
      {"leading zero", "01234567890", "tckn-checksum", {}},
      {"bad check without cue", kBadTckn, "tckn-cued-bad-checksum", {}},
      {"bad check with cue", "T.C. Kimlik No: " + kBadTckn, "tckn-cued-bad-checksum", {kBadTckn}},
      {"valid is not also cued-bad", "TCKN " + kTckn, "tckn-cued-bad-checksum", {}},
      {"grouped with spaces", "TC: 123 456 789 50", "tckn-grouped", {"123 456 789 50"}},
      {"grouped with dots", "123.456.789.50", "tckn-grouped", {"123.456.789.50"}},
      {"ungrouped is not grouped", kTckn, "tckn-grouped", {}},
      {"grouped bad check with cue", "tckn 123 456 789 51", "tckn-grouped-bad-checksum", {"123 456 789 51"}},
      {"grouped bad check without cue", "123 456 789 51", "tckn-grouped-bad-checksum", {}},
      {"grouped with NBSP is not grouped", "123\u00A0456\u00A0789\u00A050", "tckn-grouped", {}},
  });
}

// Follows the TCKN pattern with ten digits: an apostrophe suffix after the number still ends it,
// but a Turkish letter glued on suppresses it.
TEST(Recognisers, Vkn) {
  run({
      {"alone", kVkn, "vkn-checksum", {kVkn}},
      {"after Turkish word", "Vergi numarası: " + kVkn + "'dür", "vkn-checksum", {kVkn}},
      {"glued to ş", kVkn + "ş", "vkn-checksum", {}},
      {"bad check with cue", "VKN 9876543218", "vkn-cued-bad-checksum", {"9876543218"}},
      {"bad check without cue", "numara 9876543218", "vkn-cued-bad-checksum", {}},
  });
}

// The scanner takes only upper-case compact or singly spaced forms, while iban_valid below is more
// lenient about case and spacing.
TEST(Recognisers, Iban) {
  const std::string iban = "TR330006100519786457841326";
  const std::string grouped = "TR33 0006 1005 1978 6457 8413 26";
  // grouped keeps single spaces between blocks of four, and the scan reports the spaced form as
  // written, without the trailing full stop.
  run({
      {"compact", "IBAN: " + iban, "iban-mod97", {iban}},
      {"grouped by single spaces", grouped + ".", "iban-mod97", {grouped}},
      {"followed by a comma", iban + ", teşekkürler", "iban-mod97", {iban}},
      {"followed by a Turkish letter", iban + "ş", "iban-mod97", {iban}},
      {"followed by a letter", iban + "X", "iban-mod97", {}},
      {"two spaces stop the scan", "TR33 0006  1005 1978 6457 8413 26", "iban-mod97", {}},
      {"lower case is not scanned", "tr330006100519786457841326", "iban-mod97", {}},
      {"glued to a Turkish letter before", "ş" + iban, "iban-mod97", {}},
      {"unknown country", "ZZ330006100519786457841326", "iban-mod97", {}},
      {"bad check with cue", "hesap no TR330006100519786457841327", "iban-cued-bad-checksum",
       {"TR330006100519786457841327"}},
      {"bad check without cue", "TR330006100519786457841327", "iban-cued-bad-checksum", {}},
  });
  // iban_valid is called directly on strings the scanner would reject. Lower case and NBSP are
  // accepted, while a missing last digit or a hyphen in place of a digit is rejected.
  EXPECT_TRUE(iban_valid("tr33 0006 1005 1978 6457 8413 26"));
  EXPECT_TRUE(iban_valid("DE89\u00A03704 0044 0532 0130 00"));
  EXPECT_FALSE(iban_valid("TR33000610051978645784132"));
  EXPECT_FALSE(iban_valid("TR3300061005197864578413-6"));
}

// Spaces or hyphens may group the digits, and the reported span keeps them. A failed Luhn check is
// reported only under card-cued-bad-luhn, and only with a cue before it.
TEST(Recognisers, Cards) {
  run({
      {"spaced", "Kart: 4111 1111 1111 1111", "luhn", {"4111 1111 1111 1111"}},
      {"hyphens", "5500-0000-0000-0004", "luhn", {"5500-0000-0000-0004"}},
      {"glued to ş", "4111111111111111ş", "luhn", {}},
      {"two in a list", "4111111111111111 5500000000000004", "luhn", {"4111111111111111", "5500000000000004"}},
      {"bad Luhn with cue", "kredi kartı 4111 1111 1111 1112", "card-cued-bad-luhn", {"4111 1111 1111 1112"}},
      {"bad Luhn without cue", "4111 1111 1111 1112", "card-cued-bad-luhn", {}},
  });
}

// A Turkish letter on the left does not count as glue, unlike an ASCII letter, and 82 is rejected
// as a province code. Foreign letters and malformed shapes each have their own detector, reported
// only after a cue.
TEST(Recognisers, Plates) {
  run({
      {"well formed", "Araç 34 ABC 123 ile", "plate-tr", {"34 ABC 123"}},
      {"compact", "06AB1234", "plate-tr", {"06AB1234"}},
      {"two separated by one space", "34 ABC 123 06 AB 1234", "plate-tr", {"34 ABC 123", "06 AB 1234"}},
      {"a list separated by commas", "34ABC123,06AB1234,35A12345", "plate-tr", {"34ABC123", "06AB1234", "35A12345"}},
      {"after a Turkish letter", "ş34ABC123", "plate-tr", {"34ABC123"}},
      {"province out of range", "82 ABC 123", "plate-tr", {}},
      {"glued to a letter", "x34ABC123", "plate-tr", {}},
      {"foreign letters with cue", "plaka 34 QW 1234", "plate-tr-foreign-letters", {"34 QW 1234"}},
      {"foreign letters without cue", "kod 34 QW 1234", "plate-tr-foreign-letters", {}},
      {"malformed with cue", "aracın plakası 34 A 12", "plate-tr-malformed", {"34 A 12"}},
      {"malformed without cue", "kod 34 A 12", "plate-tr-malformed", {}},
  });
}

// The span includes the trunk or country prefix and any spaces, parentheses and hyphens. A twelfth
// digit suppresses the match, while trailing Turkish letters do not.
TEST(Recognisers, Phones) {
  run({
      {"mobile", "Tel: 0 532 123 45 67", "phone-tr", {"0 532 123 45 67"}},
      {"international", "+90 (532) 123-45-67", "phone-tr", {"+90 (532) 123-45-67"}},
      {"0090", "0090 212 123 45 67", "phone-tr", {"0090 212 123 45 67"}},
      {"glued to a letter", "x05321234567", "phone-tr", {}},
      {"followed by a digit", "053212345678", "phone-tr", {}},
      {"followed by ş", "05321234567şş", "phone-tr", {"05321234567"}},
      {"a list separated by single spaces", "05321234567 05421234567 05551234567", "phone-tr",
       {"05321234567", "05421234567", "05551234567"}},
      {"a list separated by commas", "05321234567,05421234567", "phone-tr", {"05321234567", "05421234567"}},
  });
}

// Non-ASCII letters are accepted in the local part but not in the domain, and the domain needs a
// dot. A trailing full stop is left out of the span.
TEST(Recognisers, Email) {
  run({
      {"ascii", "yaz: ali.veli@ornek.com.tr.", "email", {"ali.veli@ornek.com.tr"}},
      {"Turkish local part taken whole", "ayşe.kaya@ornek.com", "email", {"ayşe.kaya@ornek.com"}},
      {"Turkish letter before the at sign", "gülşen@ornek.com", "email", {"gülşen@ornek.com"}},
      {"Turkish domain not taken", "ali@şirket.com", "email", {}},
      {"no dot in domain", "ali@localhost", "email", {}},
  });
}

// Three detectors split on context: a cue before, a capital E. or Esas suffix after, or no context
// at all. Spaces around the slash stay in a cued span, and the bare form rejects year 1899.
TEST(Recognisers, CaseNumbers) {
  run({
      {"cued", "Esas No: 2023/145", "case-cued", {"2023/145"}},
      {"cued capitals", "ESAS NO 2023 / 145", "case-cued", {"2023 / 145"}},
      {"karar", "karar numarası: 2021/9", "case-cued", {"2021/9"}},
      {"suffixed E.", "2023/145 E. sayılı", "case-suffixed", {"2023/145"}},
      {"suffixed esas", "2023/145 Esas", "case-suffixed", {"2023/145"}},
      {"lower-case e. is not a suffix", "2023/145 e. sayılı", "case-suffixed", {}},
      {"suffixed after ş", "ş2023/145 E.", "case-suffixed", {}},
      {"bare", "dosya 2023/145 hk.", "case-bare", {"2023/145"}},
      {"bare glued to ş", "2023/145ş", "case-bare", {}},
      {"bare year out of range", "1899/145", "case-bare", {}},
      {"bare list", "2023/1 2023/2", "case-bare", {"2023/1", "2023/2"}},
  });
}

// A name may cross one line break but not two, and the apostrophe suffix after Mahkemesi is left
// out of the span.
TEST(Recognisers, Courts) {
  run({
      {"city ordinal court", "İstanbul 3. Asliye Hukuk Mahkemesi'ne", "court-suffix",
       {"İstanbul 3. Asliye Hukuk Mahkemesi"}},
      {"one line break", "Ankara 5. İş\nMahkemesi", "court-suffix", {"Ankara 5. İş\nMahkemesi"}},
      {"two line breaks", "Ankara\n\nMahkemesi", "court-suffix", {}},
      {"office", "Kadıköy Tapu Müdürlüğü", "court-suffix", {"Kadıköy Tapu Müdürlüğü"}},
      {"capitals with dotted İ", "ANKARA CUMHURİYET BAŞSAVCILIĞI", "court-suffix", {"ANKARA CUMHURİYET BAŞSAVCILIĞI"}},
  });
}

TEST(Recognisers, Addresses) {
  run({
      {"full", "Adres: Atatürk Caddesi No: 12/3 Daire 5 Kadıköy / İstanbul.", "address-street-type",
       {"Atatürk Caddesi No: 12/3 Daire 5 Kadıköy / İstanbul"}},
      {"street word then a Turkish word", "Kızılay Caddesinde buluşalım", "address-street-type", {"Kızılay Caddesinde"}},
      {"street word glued to a Turkish letter", "Kızılay Caddesiş", "address-street-type", {}},
      {"abbreviation with full stop", "Gül Sok. No 4", "address-street-type", {"Gül Sok. No 4"}},
      {"at the end of the text", "Gül Sokak", "address-street-type", {"Gül Sokak"}},
      {"capitals with plain I", "ATATÜRK CADDESI", "address-street-type", {}},
      {"capitals with dotted İ", "ATATÜRK CADDESİ", "address-street-type", {"ATATÜRK CADDESİ"}},
      {"block, floor and flat", "Lale Sitesi, Blok: 3C Kat 2 D 5,", "address-street-type",
       {"Lale Sitesi, Blok: 3C Kat 2 D 5"}},
      {"street word followed by no without a separator", "Gül Sokakno 5", "address-street-type", {}},
      {"two addresses one space apart", "Gül Sokak Lale Sokak", "address-street-type", {"Gül Sokak Lale Sokak"}},
      {"two addresses separated", "Gül Sokak; Lale Sokak", "address-street-type", {"Gül Sokak", "Lale Sokak"}},
  });
}

// The month is not range-checked, as 01.19.1990 shows. The thousand-space case checks that a long
// gap between cue and date is still crossed.
TEST(Recognisers, DatesOfBirth) {
  run({
      {"cued", "Doğum tarihi: 01.02.1990", "dob-cued", {"01.02.1990"}},
      {"cued capitals", "DOĞUM TARİHİ 1/2/1990", "dob-cued", {"1/2/1990"}},
      {"short cue", "D.T. 01-02-1990", "dob-cued", {"01-02-1990"}},
      {"month 19 still matches", "doğum tarihi 01.19.1990", "dob-cued", {"01.19.1990"}},
      {"suffix", "01.02.1990 doğumlu", "dob-suffix", {"01.02.1990"}},
      {"no cue", "01.02.1990 tarihli", "dob-cued", {}},
      {"many spaces after the cue", "doğum tarihi" + std::string(1000, ' ') + "01.02.1990", "dob-cued",
       {"01.02.1990"}},
  });
}

// Ltd Şti without full stops is not matched, while Ltd. Şti. is. AŞ must stand as a word of its
// own, so the ş inside aşağıda matches nothing, and an apostrophe suffix is cut off.
TEST(Recognisers, Organisations) {
  run({
      {"A.Ş.", "Yıldız Gıda A.Ş. ile", "org-legal-form", {"Yıldız Gıda A.Ş."}},
      {"A Ş", "Yıldız Gıda A Ş ile", "org-legal-form", {"Yıldız Gıda A Ş"}},
      {"AŞ at the end", "Yıldız Gıda AŞ", "org-legal-form", {"Yıldız Gıda AŞ"}},
      {"AŞ before an apostrophe", "Yıldız Gıda AŞ'ye", "org-legal-form", {"Yıldız Gıda AŞ"}},
      {"a ş inside a word", "Ali Veli aşağıda imzası", "org-legal-form", {}},
      {"Ltd. Şti.", "Kaya ve Oğulları Ltd. Şti. tarafından", "org-legal-form", {"Kaya ve Oğulları Ltd. Şti."}},
      {"Ltd Şti without full stop", "Kaya Ltd Şti", "org-legal-form", {}},
      {"over a line break", "Deniz Nakliyat\nLimited Şirketi", "org-legal-form", {"Deniz Nakliyat\nLimited Şirketi"}},
      {"anonim in capitals", "DENİZ NAKLİYAT ANONİM ŞİRKETİ", "org-legal-form", {"DENİZ NAKLİYAT ANONİM ŞİRKETİ"}},
  });
}

// Only the name after the role word is reported. It is capped at three words, ended by a line
// break, and stop words such as Bay are dropped; a single two-letter name gives nothing. Glue
// before the role word, ASCII or Turkish, suppresses the match.
TEST(Recognisers, RoleCuePersons) {
  run({
      {"Av.", "Av. Mehmet Yılmaz vekil", "person-role-cue", {"Mehmet Yılmaz"}},
      {"with colon", "Davacı: Ayşe Kaya", "person-role-cue", {"Ayşe Kaya"}},
      {"Sayın with Turkish letters", "Sayın Şükrü Çelik,", "person-role-cue", {"Şükrü Çelik"}},
      {"stop word trimmed", "Sayın Bay Ahmet Kara", "person-role-cue", {"Ahmet Kara"}},
      {"two-letter word", "Avukat Su", "person-role-cue", {}},
      {"four words give three", "Tanık Ali Rıza Kemal Uçar", "person-role-cue", {"Ali Rıza Kemal"}},
      {"role glued to a letter", "xAvukat Mehmet Yılmaz", "person-role-cue", {}},
      {"role glued to a Turkish letter", "şAvukat Mehmet Yılmaz", "person-role-cue", {}},
      {"longest role wins", "Müvekkilim Ece Tan", "person-role-cue", {"Ece Tan"}},
      {"line break ends the name", "Sanık Ali\nVeli", "person-role-cue", {"Ali"}},
  });
}

// A run whose first word is a known given name is reported by person-gazetteer, other runs by
// person-capitalised-run. An institution word keeps a run out of the gazetteer even when it starts
// with a given name, and stop words alone or a single word give nothing.
TEST(Recognisers, CapitalisedRunPersons) {
  run({
      {"given name first", "dün Mehmet Öztürk geldi", "person-gazetteer", {"Mehmet Öztürk"}},
      {"given name in capitals with dotted İ", "İBRAHİM TAŞ", "person-gazetteer", {"İBRAHİM TAŞ"}},
      {"capitals with plain I", "IBRAHIM TAS", "person-gazetteer", {}},
      {"no given name", "Gülşen Karaağaç", "person-capitalised-run", {"Gülşen Karaağaç"}},
      {"given name last", "Karaca Mehmet", "person-capitalised-run", {"Karaca Mehmet"}},
      {"institution", "Mehmet Akif Üniversitesi", "person-capitalised-run", {"Mehmet Akif Üniversitesi"}},
      {"institution gives no gazetteer", "Mehmet Akif Üniversitesi", "person-gazetteer", {}},
      {"single word", "Mehmet geldi", "person-capitalised-run", {}},
      {"stop words only", "Yargıtay Ceza", "person-capitalised-run", {}},
      {"gazetteer spans three", "Ali Rıza Kemal Uçar", "person-gazetteer", {"Ali Rıza Kemal"}},
      {"line break inside", "Ayşe\nKaya", "person-gazetteer", {"Ayşe\nKaya"}},
  });
}

TEST(Recognisers, CaseInsensitiveWord) {
  struct C {
    std::string_view word, pattern;
  };
  const C cases[] = {
      {"esas", "[Ee][Ss][Aa][Ss]"},
      {"d.t.", "[Dd]\\.[Tt]\\."},
      {"sokağı", "[Ss][Oo][Kk][Aa][Ğğ][Iı]"},
      {"İşçi", "[İi][Şş][Çç][İi]"},
      {"doğum tarihi", "[Dd][Oo][Ğğ][Uu][Mm] [Tt][Aa][Rr][İi][Hh][İi]"},
  };
  // EXPECT_EQ compares the whole pattern string, so the bracket order matters as well as the
  // letters: upper form first, then lower.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(case_insensitive_word(c.word), c.pattern);
  }
}

}  // namespace
}  // namespace corvanelle::masking
