/*
 * Tests the Base64 encoder and two decoders over the standard and url_safe alphabets and the three
 * padding modes. Known answers are checked in all four encoded forms, bad input must give nullopt
 * and an exact error message, and every byte value and length must round-trip. The checked decoder
 * reports the first rule broken, with length rules coming before byte rules.
 */
#include "runtime/base64.hpp"

#include <gtest/gtest.h>

namespace corvanelle::runtime {
namespace {

using A = Base64Alphabet;
using P = Base64Padding;

TEST(Base64, KnownAnswers) {
  struct Case {
    std::string bytes;
    const char* padded;
  };
  // The test vectors of the Base64 RFC, plus bytes that differ between the alphabets.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},
      {std::string("\x00\x00\x00\xff", 4), "AAAA/w=="},
  };
  // The other three forms are derived from the padded text. The URL form swaps '+' for '-' and '/'
  // for '_'. The unpadded forms cut at the first '=', for example "Zg==" becomes "Zg". When there
  // is no '=', find gives npos and substr keeps the whole text.
  for (auto& c : cases) {
    SCOPED_TRACE(c.padded);
    std::string padded = c.padded;
    std::string url = padded;
    for (auto& ch : url) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
    std::string unpadded = padded.substr(0, padded.find('='));
    std::string url_unpadded = url.substr(0, url.find('='));

    // Called with only the bytes, the encoder uses the standard alphabet and writes padding.
    EXPECT_EQ(base64_encode(c.bytes), padded);
    EXPECT_EQ(base64_encode(c.bytes, A::standard, false), unpadded);
    EXPECT_EQ(base64_encode(c.bytes, A::url_safe), url);
    EXPECT_EQ(base64_encode(c.bytes, A::url_safe, false), url_unpadded);

    // The plain decoder accepts the padded standard form.
    EXPECT_EQ(base64_decode(padded), c.bytes);
    EXPECT_EQ(base64_decode(padded, A::standard, P::optional), c.bytes);
    EXPECT_EQ(base64_decode(unpadded, A::standard, P::optional), c.bytes);
    EXPECT_EQ(base64_decode(url_unpadded, A::url_safe, P::forbidden), c.bytes);
    // A URL-alphabet text with its padding must pass when padding is required.
    EXPECT_EQ(base64_decode(url, A::url_safe, P::required), c.bytes);
  }
}

// Each row names the input, alphabet and padding mode, and the exact message the checked decoder
// must give; the plain decoder must return nullopt for the same input.
TEST(Base64, RejectsBadInput) {
  struct Case {
    const char* name;
    std::string_view text;
    A alphabet;
    P padding;
    const char* message;  // of the checked decoder
  };
  // Length is checked before characters. "Zm9v\nYmFy" fails on length 9, not on the newline, while
  // "Zm 9" has a valid length 4 and so reports the space at offset 2. A '=' before the end is a
  // bad byte at its offset. Unused low bits of the last symbol must be zero ("Zh==" and "Zm9="),
  // so each byte string has only one accepted encoding.
  const Case cases[] = {
      {"missing padding when required", "Zg", A::standard, P::required, "invalid length 2"},
      {"padding when forbidden", "Zg==", A::url_safe, P::forbidden, "invalid padding"},
      {"partial padding", "Zg=", A::standard, P::optional, "invalid length 3"},
      {"too much padding", "Zm8==", A::standard, P::optional, "invalid length 5"},
      {"padding on a full group", "Zm9v====", A::standard, P::optional, "invalid length 8"},
      {"only padding", "====", A::standard, P::optional, "invalid length 4"},
      {"padding inside", "Zg==Zm9v", A::standard, P::required, "invalid byte 0x3d at offset 2"},
      {"one leftover character", "Zm9vY", A::standard, P::optional, "invalid length 5"},
      {"one leftover padded", "Zm9vY===", A::standard, P::required, "invalid length 8"},
      {"url characters in standard", "-_-_", A::standard, P::required, "invalid byte 0x2d at offset 0"},
      {"standard characters in url", "+/+/", A::url_safe, P::required, "invalid byte 0x2b at offset 0"},
      {"white space", "Zm9v\nYmFy", A::standard, P::required, "invalid length 9"},
      {"trailing space", "Zm9v ", A::standard, P::optional, "invalid length 5"},
      {"space inside", "Zm 9", A::standard, P::required, "invalid byte 0x20 at offset 2"},
      {"non-zero unused bits (2 chars)", "Zh==", A::standard, P::required, "invalid last symbol at offset 1"},
      {"non-zero unused bits (3 chars)", "Zm9=", A::standard, P::required, "invalid last symbol at offset 2"},
      {"non-zero unused bits unpadded", "Zh", A::url_safe, P::forbidden, "invalid last symbol at offset 1"},
      {"high byte", "Zm9\xff", A::standard, P::required, "invalid byte 0xff at offset 3"},
      {"nul byte", std::string_view("Zm\0v", 4), A::standard, P::required, "invalid byte 0x00 at offset 2"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base64_decode(c.text, c.alphabet, c.padding), std::nullopt);
    auto checked = base64_decode_checked(c.text, c.alphabet, c.padding);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), c.message);
  }
}

// Suffixes of all 256 byte values, lengths 0 to 256, cover every length remainder modulo 3 and
// every byte in every position of a group.
TEST(Base64, RoundTripsEveryByteAndLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t n = 0; n <= all.size(); n += 1) {
    auto bytes = all.substr(all.size() - n);
    for (A a : {A::standard, A::url_safe}) {
      // The unpadded output must decode under forbidden padding, and the padded output under the
      // decoder's default.
      ASSERT_EQ(base64_decode(base64_encode(bytes, a), a), bytes);
      ASSERT_EQ(base64_decode(base64_encode(bytes, a, false), a, P::forbidden), bytes);
    }
  }
}

}  // namespace
}  // namespace corvanelle::runtime
