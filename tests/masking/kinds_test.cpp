/*
 * Checks the tables for kinds and certainties, the Turkish lowercasing and the cue folding, the
 * cue window around a value, and how push_group_matches scans for capture group 1. The cue tests
 * give the exact byte limits of the window, including a character that straddles its start.
 */
#include "masking/kinds.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include <re2/re2.h>

namespace corvanelle::masking {
namespace {

// Each kind has a wire name, a placeholder label and a display name, and the wire name reads back
// to the same kind. The lookup is case-sensitive, so "TCKN" is not found. TaxNumber is 14, the
// last of the 15 kinds. Certainties compare in order, which the "strong and above" filter relies
// on.
TEST(Kinds, NamesLabelsAndDisplayNamesFollowTheKindOrder) {
  struct Case {
    PiiKind kind;
    std::string_view wire, label, display;
  };
  const Case cases[] = {
      {PiiKind::Tckn, "tckn", "TCKN", "T.C. kimlik numarası"},
      {PiiKind::CreditCard, "credit_card", "KART", "kart numarası"},
      {PiiKind::Organization, "organization", "KURUM", "şirket adı"},
      {PiiKind::DateOfBirth, "date_of_birth", "DOGUMTARIHI", "doğum tarihi"},
      {PiiKind::Plate, "plate", "PLAKA", "araç plakası"},
      {PiiKind::NationalId, "national_id", "NATIONALID", "kimlik numarası"},
      {PiiKind::TaxNumber, "tax_number", "TAXNO", "vergi numarası"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    EXPECT_EQ(kind_wire_name(c.kind), c.wire);
    EXPECT_EQ(kind_label(c.kind), c.label);
    EXPECT_EQ(kind_display_name(c.kind), c.display);
    EXPECT_EQ(kind_from_wire_name(c.wire), c.kind);
  }
  EXPECT_EQ(static_cast<int>(PiiKind::TaxNumber), 14);
  EXPECT_FALSE(kind_from_wire_name("TCKN").has_value());
  EXPECT_EQ(certainty_wire_name(Certainty::Validated), "validated");
  EXPECT_EQ(certainty_from_wire_name("human"), Certainty::Human);
  EXPECT_LT(Certainty::Weak, Certainty::Heuristic);
  EXPECT_LT(Certainty::Strong, Certainty::Validated);
}

TEST(Kinds, TurkishLowercaseAndCueFolding) {
  struct Case {
    std::string_view in, lower, folded;
  };
  const Case cases[] = {
      {"IĞDIR", "ığdır", "iğdir"},
      {"İSTANBUL", "istanbul", "istanbul"},
      {"Istanbul", "ıstanbul", "istanbul"},
      {"ŞÜKRÜ ÇELİK", "şükrü çelik", "şükrü çelik"},
      {"T.C. KİMLİK", "t.c. kimlik", "t.c. kimlik"},
      {"ΑΒΓ Ÿ Ǆ", "αβγ ÿ ǆ", "αβγ ÿ ǆ"},
      {"  tabs\tand\u00A0NBSP ", "  tabs\tand\u00A0nbsp ", "  tabs\tand\u00A0nbsp "},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(turkish_lowercase(c.in), c.lower);
    EXPECT_EQ(fold_for_cues(c.in), c.folded);
  }
}

// A cue counts before or after the value, and the window reaches 40 bytes back from the value's
// start: "tckn" plus 36 spaces starts exactly 40 bytes back. A short cue right after a letter,
// ASCII or Turkish, does not count, but a letter after it is not checked. A long cue counts even
// inside a word.
TEST(Kinds, CueWindow) {
  const std::array<std::string_view, 3> cues{"tckn", "t.c. kimlik", "social insurance number"};
  const std::string num = "12345678901";
  struct Case {
    std::string name;
    std::string text;
    bool expected;
  };
  std::vector<Case> cases = {
      {"cue right before", "TCKN: " + num, true},
      {"cue in capitals with dotted I", "T.C. KİMLİK NO " + num, true},
      {"cue in capitals with plain I", "T.C. KIMLIK NO " + num, true},
      {"short cue glued to a letter", "xtckn " + num, false},
      {"short cue glued to a Turkish letter", "ştckn " + num, false},
      {"short cue after punctuation", "(tckn) " + num, true},
      {"short cue glued after, not examined", "tcknxyz " + num, true},
      {"long cue inside a word", "xsocial insurance numbers " + num, true},
      {"cue after the span", num + " tckn", true},
      {"cue 40 bytes before", "tckn" + std::string(36, ' ') + num, true},
      {"cue ending 41 bytes before", "t.c. kimlik" + std::string(41, ' ') + num, false},
      {"no cue", "numara " + num, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = c.text.find(num);
    EXPECT_EQ(cue_within_window(c.text, start, start + num.size(), cues), c.expected);
  }
}

TEST(Kinds, CueWindowTakesAStraddlingCharacterWhole) {
  // "ç" is two bytes; start - 40 falls inside it, so the window starts before it.
  const std::array<std::string_view, 1> cues{"çtc"};
  const std::string text = "çtc" + std::string(37, ' ') + "X";
  const auto start = text.size() - 1;
  // "ç" is 2 bytes, so "çtc" is 4 bytes and 4 + 37 = 41. Then start − 40 = 1, which falls inside
  // "ç".
  ASSERT_EQ(start, 41u);
  EXPECT_TRUE(cue_within_window(text, start, start + 1, cues));
  // Window end: a span ending near the end of the text takes the text end.
  const std::string tail = "X" + std::string(10, ' ') + "çtc";
  // Value at bytes 0 to 1, cue at bytes 11 to 15. A window that would run past the text stops at
  // its end and still finds the cue.
  EXPECT_TRUE(cue_within_window(tail, 0, 1, cues));
}

// Each match also consumes the separator after its value. The search must resume at the value's
// end, not the match's end, or "222" at byte 4 would be missed. out[2].end is 11, the end of the
// text. Detections default to Strong, uncued and without a canonical form.
TEST(Kinds, PushGroupMatchesResumesAfterTheValue) {
  // The match consumes one character after its value; the next value must still be found.
  re2::RE2 re("(?:^|[^0-9])([0-9]{3})(?:[^0-9]|$)");
  std::vector<Detection> out;
  push_group_matches(re, "111 222 333", PiiKind::Phone, "probe", out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1].text, "222");
  EXPECT_EQ(out[1].start, 4u);
  EXPECT_EQ(out[2].end, 11u);
  EXPECT_EQ(out[0].certainty, Certainty::Strong);
  EXPECT_FALSE(out[0].cued);
  EXPECT_FALSE(out[0].canonical.has_value());
  // A match in which group 1 did not take part adds nothing.
  re2::RE2 optional("a([0-9])?");
  out.clear();
  push_group_matches(optional, "a a1", PiiKind::Phone, "probe", out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].text, "1");
}

}  // namespace
}  // namespace corvanelle::masking
