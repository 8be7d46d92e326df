/*
 * Table-driven tests pin down the HTTP syntax helpers: four predicates for tokens, header values,
 * visible ASCII and media types; ASCII-only case folding and comparison; Content-Length parsing;
 * and percent encoding with a lenient and a strict decoder. Each test walks a constant array of
 * rows and wraps each row in SCOPED_TRACE, so a failure names the row that broke.
 */
#include "http_syntax/http_syntax.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace corvanelle::http_syntax {
namespace {

// Every row is run through all four predicates, so each row shows where they part ways. The empty
// text is a header value but not a token. A tab passes as a header value and as visible ASCII, but
// not as a token. "dev-é" is a header value but not visible ASCII. A bare "png" is a token but not
// a media type, because it lacks the slash.
TEST(HttpSyntax, TokensHeaderValuesAndMediaTypes) {
  struct Case {
    std::string name, text;
    bool token, header_value, visible_ascii, media_type;
  };
  const Case cases[] = {
      {"method", "GET", true, true, true, false},
      {"extension method", "get", true, true, true, false},
      {"empty", "", false, true, true, false},
      {"space", "GE T", false, true, true, false},
      {"every token punctuation", "!#$%&'*+-.^_`|~", true, true, true, false},
      {"colon", "x:a", false, true, true, false},
      {"NUL", std::string("a\0b", 3), false, false, false, false},
      {"tab", "a\tb", false, true, true, false},
      {"CR LF", "v\r\nx-injected: 1", false, false, false, false},
      {"DEL", "a\x7F", false, false, false, false},
      {"UTF-8", "dev-\xC3\xA9", false, true, false, false},
      {"media type", "image/png", false, true, true, true},
      {"media type with parameters", "text/plain; charset=utf-8;q=\"a\\\"b\"", false, true, true, true},
      {"bare subtype", "png", true, true, true, false},
      {"open quote", "text/plain; a=\"b", false, true, true, false},
      {"parameter without value", "text/plain; a", false, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected results are checked in the order the Case fields are declared.
    EXPECT_EQ(is_token(c.text), c.token);
    EXPECT_EQ(is_header_value(c.text), c.header_value);
    EXPECT_EQ(is_visible_ascii(c.text), c.visible_ascii);
    EXPECT_EQ(is_media_type(c.text), c.media_type);
  }
}

// Only A-Z change, in any locale: a UTF-8 letter, an upper-case non-ASCII byte and "@", "[" (either side of
// A-Z) stay as they are.
TEST(HttpSyntax, AsciiCase) {
  struct Case {
    std::string a, b;
    std::string lower_a;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Type", "content-type", "content-type", true},
      {"LOCALHOST", "localhost", "localhost", true},
      {"@[", "`{", "@[", false},
      {"\xC3\x89", "\xC3\xA9", "\xC3\x89", false},
      {"\xC4", "\xE4", "\xC4", false},
      {"abc", "abcd", "abc", false},
      {"", "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(ascii_lower(c.a), c.lower_a);
    EXPECT_EQ(equals_ignoring_ascii_case(c.a, c.b), c.equal);
    // Both argument orders are checked, so the comparison must be symmetric, including when the
    // lengths differ, as with "abc" against "abcd".
    EXPECT_EQ(equals_ignoring_ascii_case(c.b, c.a), c.equal);
  }
  // The static_assert requires that the single-character overload works in a constant expression,
  // so it is checked at compile time.
  static_assert(ascii_lower('Z') == 'z' && ascii_lower('z') == 'z' && ascii_lower('[') == '[');
}

TEST(HttpSyntax, ContentLengths) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> value;
  };
  // The whole u64 range is accepted: 9999999999999999999 is below 18446744073709551615. The next
  // value past that maximum is refused as overflow, as is any sign, trailing space or hex prefix.
  const Case cases[] = {
      {"0", 0},
      {"8388608", 8388608},
      {"9999999999999999999", 9999999999999999999ull},
      {"18446744073709551616", std::nullopt},  // 20 digits
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"12 ", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_content_length(c.text), c.value);
  }
}

// Only A-Z, a-z, 0-9 and "-._~" stay literal. Every other byte, including NUL and 0xFF, becomes
// %XX with upper-case hex, so ":" gives "%3A".
TEST(HttpSyntax, PercentEncodingRoundTripsAndMalformedEscapes) {
  struct Encode {
    std::string in, out;
  };
  const Encode encodes[] = {
      {"", ""},
      {"a/b c", "a%2Fb%20c"},
      {"user:inference", "user%3Ainference"},
      {"https://a.b/c d~-._", "https%3A%2F%2Fa.b%2Fc%20d~-._"},
      {"\xC3\xA9", "%C3%A9"},
      {"?#&=+%", "%3F%23%26%3D%2B%25"},
      {std::string("\0\x7F\xFF", 3), "%00%7F%FF"},
  };
  // Each row is run in both directions, and both decoders must restore the original bytes.
  for (const auto& c : encodes) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(percent_encode_component(c.in), c.out);
    EXPECT_EQ(percent_decode(c.out), c.in);
    EXPECT_EQ(percent_decode_strict(c.out), c.in);
  }
  // The lenient decoder copies a malformed escape through as text, while the strict one returns
  // nullopt. "+" is never turned into a space. For "%%41", the first "%" is not followed by two
  // hex digits, so it stays literal, and then "%41" decodes to "A", giving "%A".
  struct Decode {
    std::string in;
    std::string lenient;
    std::optional<std::string> strict;
  };
  const Decode decodes[] = {
      {"%7b%22a%22%7D", "{\"a\"}", "{\"a\"}"},
      {"a+b", "a+b", "a+b"},
      {"100%", "100%", std::nullopt},
      {"a%2", "a%2", std::nullopt},
      {"%zz%41", "%zzA", std::nullopt},
      {"%%41", "%A", std::nullopt},
  };
  for (const auto& c : decodes) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(percent_decode(c.in), c.lenient);
    EXPECT_EQ(percent_decode_strict(c.in), c.strict);
  }
}

}  // namespace
}  // namespace corvanelle::http_syntax
