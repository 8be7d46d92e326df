/*
 * Tests rtf_to_text, which turns RTF bytes into UTF-8 text, or refuses input that does not start
 * with an RTF header after optional white space. The table of cases fixes how control words,
 * symbols, hex escapes, Unicode words with their fallbacks, and skipped destination groups map to
 * output. Every result is also checked with is_valid_utf8. A second test lists the inputs refused
 * with the one fixed message.
 */
#include "pdf/rtf.hpp"

#include <gtest/gtest.h>

#include "pdf/text.hpp"

namespace corvanelle::pdf {
namespace {

TEST(RtfToText, Cases) {
  struct Case {
    const char* name;
    std::string rtf;
    std::string text;
  } cases[] = {
      {"font table skipped, paragraph marks", R"({\rtf1{\fonttbl{\f0 Arial;}}\pard Hello\par})", "\nHello\n"},
      {"par then pard gives two line feeds", R"({\rtf1 a\par\pard b})", "a\n\nb"},
      {"line, sect and tab", R"({\rtf1 a\line b\sect c\tab d})", "a\nb\nc\td"},
      {"hex escape e9", R"({\rtf1 caf\'e9})", "caf\u00E9"},
      {"hex escape is Windows-1254", R"({\rtf1 \'fd\'FE\'d0})", "\u0131\u015F\u011E"},
      {"optional destination skipped whole", R"({\rtf1{\*\unknown {nested} text}after})", "after"},
      {"escaped braces and backslash", R"({\rtf1 a\{b\}c\\d})", "a{b}c\\d"},
      {"raw UTF-8 letters kept", "{\\rtf1 \u015Fe\u011Fer}", "\u015Fe\u011Fer"},
      // Symbols that stand for characters keep words and numbers apart; the others give nothing.
      {"no-break space, optional and no-break hyphens", R"({\rtf1 Ay\~Y\-il\_maz 12\~345\_678})",
       "Ay\u00A0Yil-maz 12\u00A0345-678"},
      {"other symbols consume two characters", R"({\rtf1 a\:b\|c})", "abc"},
      {"backslash before a line feed or a carriage return is a paragraph mark", "{\\rtf1 a\\\nb\\\r\nc}", "a\nb\nc"},
      {"table cells and rows", R"({\rtf1\trowd\cellx1000\cellx2000 Ahmet\cell 12345678901\cell\row Mehmet\cell 2\cell\row})",
       "Ahmet\t12345678901\t\nMehmet\t2\t\n"},
      {"symbols and cells inside a skipped destination", R"({\rtf1{\info a\~b\cell\row\_}x})", "x"},
      {"backslash before a multi-byte character", "{\\rtf1 a\\\u00FFb\\u351\\\u00FF\u00FFc}", "ab\u015F\u00FFc"},
      {"line breaks in the source are ignored", "{\\rtf1 a\r\nb}", "ab"},
      {"control word parameter and its space", R"({\rtf1\fs24 x\b0 y})", "xy"},
      {"skipping ends with its group only", R"({\rtf1{\info{\title T}x}y{\colortbl;}z})", "yz"},
      {"leading white space is walked", " \n{\\rtf1 a}", " a"},
      {"leading Unicode white space is white space too", "\u3000\u00A0{\\rtf1 a}", "\u3000\u00A0a"},
      {"trailing backslash ends the walk", "{\\rtf1 a\\", "a"},
      {"short hex escape", "{\\rtf1 a\\'f", "af"},
      {"bad hex digits skip the rest of a character", "{\\rtf1 a\\'z\u015F\u0131}", "a\u0131"},
      {"unknown words output nothing", R"({\rtf1 \plain\f0 text})", "text"},
      // \u gives its code point; the fallback after it is skipped (default one character).
      {"unicode word replaces its fallback", R"({\rtf1 \u350?ahin})", "\u015Eahin"},
      {"unicode 305 followed by a question mark", R"({\rtf1 \u305?})", "\u0131"},
      {"negative unicode value", R"({\rtf1 \u-3913?})", "\uF0B7"},
      {"uc2 skips two fallback characters", R"({\rtf1\uc2 \u351\'73\'3fx})", "\u015Fx"},
      {"uc0 skips nothing", R"({\rtf1\uc0 \u351 s})", "\u015Fs"},
      {"hex escape as fallback", R"({\rtf1 \u287\'f0n})", "\u011Fn"},
      {"uc is scoped to its group", R"({\rtf1{\uc2 \u351??}\u351?x})", "\u015F\u015Fx"},
      {"fallback stops at a brace", R"({\rtf1\uc3 \u351?}x)", "\u015Fx"},
      {"surrogate pair joined", R"({\rtf1 \u-10179?\u-8704?})", "\xF0\x9F\x98\x80"},
      {"lone high surrogate", R"({\rtf1 \u-10179?x})", "\uFFFDx"},
      {"unicode inside a skipped destination", R"({\rtf1{\info \u351?}x})", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case here must succeed; the refusals are in the next test.
    const auto text = rtf_to_text(c.rtf);
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text, c.text);
    // Guards every case, including the surrogate and hex-escape ones, against output that is not
    // valid UTF-8.
    EXPECT_TRUE(is_valid_utf8(*text));
  }
}

// Refuses empty input, plain text, a cut-off header, a header behind a UTF-8 byte-order mark, and
// a header after other text. Leading white space, by contrast, is accepted in the Cases test.
TEST(RtfToText, RefusesWhatIsNotRtf) {
  for (const std::string in : {"", "hello", "{\\rt", "\xEF\xBB\xBF{\\rtf1 a}", "x{\\rtf1}"}) {
    SCOPED_TRACE(in);
    const auto text = rtf_to_text(in);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error(), "not an RTF document");
  }
}

}  // namespace
}  // namespace corvanelle::pdf
