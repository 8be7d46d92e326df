/*
 * Tests the text helpers. decode_windows_1254 appends UTF-8 for Windows-1254 bytes, and
 * append_utf8 encodes one code point. is_valid_utf8 and utf8_lossy check and repair UTF-8, and
 * utf8_or_windows_1254 keeps valid UTF-8 but decodes other input as Windows-1254. The decoder is
 * compared with the C library's iconv table for all 256 bytes.
 */
#include "pdf/text.hpp"

#include <gtest/gtest.h>
#include <iconv.h>

#include <string>

namespace corvanelle::pdf {
namespace {

// Every byte the code page defines decodes as the C library's own Windows-1254 table says; the seven
// undefined positions give the code point with the same number.
TEST(Windows1254, MatchesSystemTableAndFillsUndefinedPositions) {
  // iconv_open returns (iconv_t)-1 when the system lacks this conversion, and the test then stops
  // at once.
  iconv_t cd = iconv_open("UTF-8", "CP1254");
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    char in = static_cast<char>(b);
    std::string ours;
    decode_windows_1254(std::string_view(&in, 1), ours);
    char out[8];
    char* inp = &in;
    char* outp = out;
    std::size_t inleft = 1, outleft = sizeof out;
    // Resets the conversion state before each byte, so one byte's result cannot affect the next.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    // iconv returns (size_t)-1 for a byte it cannot convert. Those are the undefined positions,
    // which must decode to the code point with the same number.
    if (iconv(cd, &inp, &inleft, &outp, &outleft) == static_cast<std::size_t>(-1)) {
      std::string same;
      append_utf8(same, static_cast<char32_t>(b));
      EXPECT_EQ(ours, same);
    } else {
      // The range from out to outp is the UTF-8 that iconv wrote.
      EXPECT_EQ(ours, std::string(out, outp));
    }
  }
  iconv_close(cd);
}

TEST(Windows1254, TurkishLettersAndUndefinedPositions) {
  struct Case {
    unsigned char byte;
    std::string utf8;
  } cases[] = {
      {0x80, "\u20AC"}, {0xD0, "\u011E"}, {0xDD, "\u0130"}, {0xDE, "\u015E"}, {0xF0, "\u011F"}, {0xFD, "\u0131"},
      {0xFE, "\u015F"}, {0x81, "\u0081"}, {0x8D, "\u008D"}, {0x8E, "\u008E"}, {0x8F, "\u008F"}, {0x90, "\u0090"},
      {0x9D, "\u009D"}, {0x9E, "\u009E"}, {0x41, "A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.byte));
    std::string out;
    const char b = static_cast<char>(c.byte);
    decode_windows_1254(std::string_view(&b, 1), out);
    EXPECT_EQ(out, c.utf8);
  }
}

// utf8_lossy gives one U+FFFD per byte of an overlong, surrogate or out-of-range sequence, but a
// single one for a truncated sequence as a whole.
TEST(Utf8, ValidityAndLossyDecoding) {
  struct Case {
    const char* name;
    std::string in;
    bool valid;
    std::string lossy;
  } cases[] = {
      {"ascii", "abc", true, "abc"},
      {"turkish", "\u015Fahin \u0131", true, "\u015Fahin \u0131"},
      {"four-byte", "\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"lone byte", "a\xFF" "b", false, "a\uFFFDb"},
      {"overlong", "\xC0\xAF", false, "\uFFFD\uFFFD"},
      {"surrogate", "\xED\xA0\x80", false, "\uFFFD\uFFFD\uFFFD"},
      {"truncated three-byte at end", "x\xE2\x82", false, "x\uFFFD"},
      {"truncated then ascii", "\xE2\x82z", false, "\uFFFDz"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false, "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"cp1254 dotless i", "\xFD", false, "\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.in), c.valid);
    EXPECT_EQ(utf8_lossy(c.in), c.lossy);
  }
  // 0xFD is not valid UTF-8, so it decodes as Windows-1254 to dotless i. The same letter already
  // in UTF-8 passes through unchanged.
  EXPECT_EQ(utf8_or_windows_1254("\xFD"), "\u0131");
  EXPECT_EQ(utf8_or_windows_1254("\u0131"), "\u0131");
}

}  // namespace
}  // namespace corvanelle::pdf
