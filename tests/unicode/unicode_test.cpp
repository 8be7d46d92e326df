/*
 * Checks the unicode module's property predicates, its simple and full case mappings and its UTF-8
 * decoding of the character before a byte position. It also checks, over every scalar value, that
 * the bracket-class texts it builds for RE2 and RE2's upper-case letter class match the module's
 * own tables. The class texts must agree because the recognisers read values off matches using
 * these tables.
 */
#include "unicode/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <re2/re2.h>

namespace corvanelle::unicode {
namespace {

TEST(Unicode, PropertiesAndSimpleMappings) {
  // `upper` defaults to false, so only the upper-case rows give a sixth value.
  struct Case {
    char32_t c;
    bool alphabetic, numeric, white_space, word, upper = false;
  };
  const Case cases[] = {
      {U'a', true, false, false, true},       {U'ş', true, false, false, true},
      {U'\u0131', true, false, false, true},  {U'5', false, true, false, true},
      {U'\u00BD', false, true, false, false},  // No
      {U'\u2167', true, true, false, true},    // Nl, also Alphabetic
      {U'\u0663', false, true, false, true},   // Arabic-Indic three: Nd
      {U'\u00A0', false, false, true, false},  {U'\u3000', false, false, true, false},
      {U'\u0085', false, false, true, false},  {U'\u200B', false, false, false, false},
      {U'_', false, false, false, true},       {U'\u200D', false, false, false, true},  // Join_Control
      {U'-', false, false, false, false},      {U'\u0301', false, false, false, true},  // a mark
      {U'\U0001D7D9', false, true, false, true},  // mathematical digit one, above the flat tables
      {U'\U00020000', true, false, false, true},
      {U'Ş', true, false, false, true, true},  {U'\u0130', true, false, false, true, true},
      {U'\u01C5', true, false, false, true},   // title case, not Lu
      {U'\U00010400', true, false, false, true, true},
  };
  for (const auto& c : cases) {
    // Cast so that a failure prints the code point as a number.
    SCOPED_TRACE(static_cast<std::uint32_t>(c.c));
    EXPECT_EQ(is_alphabetic(c.c), c.alphabetic);
    EXPECT_EQ(is_numeric(c.c), c.numeric);
    EXPECT_EQ(is_alphanumeric(c.c), c.alphabetic || c.numeric);
    EXPECT_EQ(is_white_space(c.c), c.white_space);
    EXPECT_EQ(is_word(c.c), c.word);
    EXPECT_EQ(is_uppercase_letter(c.c), c.upper);
  }
  EXPECT_EQ(to_lower(U'Ş'), U'ş');
  // The simple mapping maps one code point to one code point, so it cannot produce the combining
  // dot that `to_lower_full` adds.
  EXPECT_EQ(to_lower(U'\u0130'), U'i');  // the simple mapping drops the dot
  EXPECT_EQ(to_lower(U'\u1E9E'), U'ß');
  EXPECT_EQ(to_lower(U'\U00010400'), U'\U00010428');  // Deseret, above the flat tables
  EXPECT_EQ(to_lower(U'7'), U'7');
  // Upper-casing ß gives the single letter S, as the mapping yields one code point.
  EXPECT_EQ(to_upper_first(U'ß'), U'S');
  EXPECT_EQ(to_upper_first(U'ğ'), U'Ğ');
  EXPECT_EQ(to_upper_first(U'7'), U'7');
}

TEST(Unicode, FullLowerCasing) {
  struct Case {
    std::string_view name, in, out;
  };
  // Full lowering may change the length: "İ" becomes i plus U+0307. Sigma is never
  // context-sensitive, and bytes that are not UTF-8 pass through unchanged while the letters
  // around them are still lowered.
  const Case cases[] = {
      {"capital I with dot above gains the combining dot", "İ", "i\u0307"},
      {"in a word", "İSTANBUL", "i\u0307stanbul"},
      {"dotless i and plain I", "ıI", "ıi"},
      {"capital sharp s", "ẞ", "ß"},
      {"sharp s stays", "straße", "straße"},
      {"sigma is always the medial form", "ΣΟΦΟΣ", "σοφοσ"},
      {"final sigma stays", "ς", "ς"},
      {"title-case digraph", "ǅ", "ǆ"},
      {"Kelvin sign", "\u212A", "k"},
      {"Deseret", "\U00010400", "\U00010428"},
      {"no mapping", "123 .,-", "123 .,-"},
      {"empty", "", ""},
      {"bytes that are not UTF-8 kept", "A\xFF" "B\xC3", "a\xFF" "b\xC3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_lower_full(c.in), c.out);
  }
}

TEST(Unicode, WhiteSpaceRunsAndCharacterBefore) {
  EXPECT_TRUE(is_all_white_space(""));
  EXPECT_TRUE(is_all_white_space(" \t\n\u00A0\u3000"));
  EXPECT_FALSE(is_all_white_space(" x "));
  // A lone continuation byte 0xA0 is invalid UTF-8, so it is not the code point U+00A0 and does
  // not count as white space.
  EXPECT_FALSE(is_all_white_space(" \xA0"));  // a lone continuation byte

  const std::string_view s = "aş\u20AC\U0001F600";
  struct Case {
    std::size_t pos;
    char32_t c;
    std::size_t length;
    bool valid;
  };
  // The string holds a at byte 0, ş at 1–2, € at 3–5 and the emoji at 6–9, so decoding before each
  // character's end gives its length. Position 2 ends right after ş's lead byte, a sequence left
  // incomplete, which decodes as U+FFFD with length 1.
  const Case cases[] = {
      {1, U'a', 1, true}, {3, U'ş', 2, true}, {6, U'\u20AC', 3, true}, {10, U'\U0001F600', 4, true},
      {2, U'\uFFFD', 1, false},  // inside ş
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pos);
    const auto d = decode_before(s, c.pos);
    EXPECT_EQ(d.code_point, c.c);
    EXPECT_EQ(d.length, c.length);
    EXPECT_EQ(d.valid, c.valid);
  }
}

// The class items name the same sets as the property tables, and the engine's upper-case letters are the
// tables' (the recognisers read values off matches by these tables), over every code point.
TEST(Unicode, TablesAgreeWithTheRegularExpressionEngine) {
  const re2::RE2 word("[" + word_class_items() + "]");
  const re2::RE2 space("[" + white_space_class_items() + "]");
  const re2::RE2 upper("\\p{Lu}");
  ASSERT_TRUE(word.ok()) << word.error();
  ASSERT_TRUE(space.ok()) << space.error();
  // Surrogates are skipped because they are not scalar values and have no UTF-8 form. The loop
  // starts at 1, so U+0000 is not checked. ASSERT stops at the first mismatch instead of reporting
  // every later code point.
  for (char32_t c = 1; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string ch;
    runtime::append_utf8(ch, c);
    ASSERT_EQ(re2::RE2::FullMatch(ch, word), is_word(c)) << std::hex << static_cast<std::uint32_t>(c);
    ASSERT_EQ(re2::RE2::FullMatch(ch, space), is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
    ASSERT_EQ(re2::RE2::FullMatch(ch, upper), is_uppercase_letter(c)) << std::hex << static_cast<std::uint32_t>(c);
  }
}

}  // namespace
}  // namespace corvanelle::unicode
