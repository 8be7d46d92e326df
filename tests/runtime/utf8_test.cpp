/*
 * Tests the UTF-8 helpers. Lossy decoding is compared against expected outputs in which each
 * maximal invalid subpart becomes one U+FFFD, and is cross-checked with is_valid_utf8. Encoding
 * and decoding round-trip at every boundary where the encoded length changes. Boundary queries run
 * over every index of a mixed string. Unicode white-space trimming and splitting are checked last.
 * Each table is walked under SCOPED_TRACE, so a failure names its case.
 */
#include "runtime/utf8.hpp"

#include <gtest/gtest.h>

namespace corvanelle::runtime {
namespace {

// Appended once per replaced subpart, so an expected value of R + R means two separate invalid
// subparts.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8, LossyDecodingUsesMaximalSubparts) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // Maximal subparts follow the Unicode second-byte ranges. After E0 only A0..BF may follow, so E0
  // 80 AF gives three replacements. After ED only 80..9F may follow, which excludes surrogates. F4
  // 90 is above U+10FFFF. The valid prefix F0 9F, cut off by C3, collapses into one replacement.
  const Case cases[] = {
      {"empty", "", ""},
      {"ascii", "plain text", "plain text"},
      {"valid mix", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z"},
      {"lone continuation", "a\x80z", "a" + R + "z"},
      {"two continuations", "\x80\xBF", R + R},
      {"truncated 2-byte at end", "a\xC3", "a" + R},
      {"truncated 3-byte at end", "a\xE2\x82", "a" + R},
      {"truncated 4-byte at end", "a\xF0\x9F\x98", "a" + R},
      {"truncated 3-byte before ascii", "\xE2\x82z", R + "z"},
      {"truncated 4-byte then valid", "\xF0\x9F\xC3\xA9", R + "\xC3\xA9"},
      {"overlong 2-byte", "\xC0\xAF", R + R},
      {"overlong C1", "\xC1\xBF", R + R},
      {"overlong 3-byte", "\xE0\x80\xAF", R + R + R},
      {"overlong 4-byte", "\xF0\x80\x80\xAF", R + R + R + R},
      {"surrogate high", "\xED\xA0\x80", R + R + R},
      {"surrogate low", "\xED\xBF\xBF", R + R + R},
      {"last before surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"largest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"F5 lead", "\xF5\x80\x80\x80", R + R + R + R},
      {"5-byte form", "\xF8\x88\x80\x80\x80", R + R + R + R + R},
      {"6-byte form", "\xFC\x84\x80\x80\x80\x80", R + R + R + R + R + R},
      {"FE and FF", "\xFE\xFF", R + R},
      {"character split by a bad byte", "\xE2\x82\xFF\xAC", R + R + R},
      {"invalid in the middle of text", "ab\xC3(cd", "ab" + R + "(cd"},
      {"nul is valid", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_lossy(c.input), c.expected);
    // Validity is inferred as "lossy output equals input", which holds because every case with bad
    // bytes expects a changed output.
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected);
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.input)));
  }
}

TEST(Utf8, DecodeAtAndAppendRoundTrip) {
  struct Case {
    char32_t cp;
    std::size_t length;
  };
  // Code points on both sides of each length change (7F/80, 7FF/800, FFFF/10000) and on both sides
  // of the surrogate range (D7FF/E000).
  const Case cases[] = {{0, 1}, {0x7F, 1}, {0x80, 2}, {0x7FF, 2}, {0x800, 3}, {0xD7FF, 3},
                        {0xE000, 3}, {0xFFFF, 3}, {0x10000, 4}, {0x10FFFF, 4}};
  for (auto& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.cp));
    // The "x" prefix makes decoding start at offset 1 rather than 0.
    std::string s = "x";
    append_utf8(s, c.cp);
    ASSERT_EQ(s.size(), 1 + c.length);
    auto d = decode_utf8_at(s, 1);
    EXPECT_TRUE(d.valid);
    EXPECT_EQ(d.code_point, c.cp);
    EXPECT_EQ(d.length, c.length);
  }
  // Surrogates and values above U+10FFFF, including the largest char32_t, are each encoded as one
  // replacement character.
  for (char32_t bad : {char32_t(0xD800), char32_t(0xDFFF), char32_t(0x110000), char32_t(0xFFFFFFFF)}) {
    std::string s;
    append_utf8(s, bad);
    EXPECT_EQ(s, R);
  }
  // Invalid steps report the maximal subpart's length.
  EXPECT_EQ(decode_utf8_at("\xF0\x9F\x98z", 0).length, 3u);
  EXPECT_FALSE(decode_utf8_at("\xF0\x9F\x98z", 0).valid);
  // 80 is not allowed after E0, so the invalid subpart is the lead byte alone.
  EXPECT_EQ(decode_utf8_at("\xE0\x80", 0).length, 1u);
  // Decoding at the end of the string reports length 0.
  EXPECT_EQ(decode_utf8_at("ab", 2).length, 0u);
}

TEST(Utf8, CharBoundaries) {
  const std::string s = "a\xC3\xA9\xF0\x9F\x98\x80";  // a, é (2 bytes), 😀 (4 bytes): boundaries 0,1,3,7
  // Continuation bytes are never boundaries. Index 7, equal to the size, is one.
  const bool boundary[] = {true, true, false, true, false, false, false, true};
  const std::size_t floor[] = {0, 1, 1, 3, 3, 3, 3, 7};
  for (std::size_t i = 0; i <= s.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(is_char_boundary(s, i), boundary[i]);
    EXPECT_EQ(floor_char_boundary(s, i), floor[i]);
  }
  EXPECT_FALSE(is_char_boundary(s, s.size() + 1));
  EXPECT_EQ(floor_char_boundary(s, 100), s.size());
  // With no lead byte at or before index 1, the floor falls back to 0.
  EXPECT_EQ(floor_char_boundary("\x80\x80", 1), 0u);
}

TEST(Utf8, UnicodeWhiteSpace) {
  struct Case {
    const char* name;
    std::string text;
    std::string trimmed;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"ASCII", " \t a  b \n", "a  b", {"a", "b"}},
      {"only white space", " \t\r\n\v\f", "", {}},
      {"empty", "", "", {}},
      {"no-break and ideographic spaces", "\xC2\xA0" "a\xE3\x80\x80", "a", {"a"}},
      {"em space inside", " a\xE2\x80\x83" "b\n", "a\xE2\x80\x83" "b", {"a", "b"}},
      {"line and paragraph separators, NEL", "\xE2\x80\xA8\xC2\x85x\xE2\x80\xA9", "x", {"x"}},
      {"zero-width space is not white space", "\xE2\x80\x8B", "\xE2\x80\x8B", {"\xE2\x80\x8B"}},
      {"invalid bytes are kept", " \xFF ", "\xFF", {"\xFF"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim_unicode_white_space(c.text), c.trimmed);
    EXPECT_EQ(split_unicode_white_space(c.text), c.pieces);
  }
}

}  // namespace
}  // namespace corvanelle::runtime
