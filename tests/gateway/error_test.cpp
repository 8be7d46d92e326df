/*
 * Table-driven checks of the gateway's error values and helpers. Each GatewayError alternative
 * must dump to a fixed JSON text and display as a fixed message. percent_encode_component must
 * leave unreserved bytes alone and escape everything else with upper-case hex.
 * decode_upload_meta_header must decode valid escapes, keep malformed ones literally, and reject
 * results that are not UTF-8 as InvalidArgument.
 */
#include "gateway/error.hpp"

#include <gtest/gtest.h>

#include "http_syntax/http_syntax.hpp"

namespace corvanelle::gateway {
namespace {

TEST(GatewayError, JsonAndDisplay) {
  struct Case {
    GatewayError error;
    std::string json;
    std::string display;
  };
  // The expected JSON texts list keys alphabetically (body, kind, status), the order
  // nlohmann::json's default object uses in dump(). An empty body is still written out as a
  // member.
  const Case cases[] = {
      {NotInitialized{}, R"({"kind":"not_initialized"})",
       "gateway not initialized \xE2\x80\x94 call gateway_init first"},
      {Network{"connect failed"}, R"({"kind":"network","message":"connect failed"})", "network error: connect failed"},
      {Http{404, "not here"}, R"({"body":"not here","kind":"http","status":404})", "http 404: not here"},
      {Http{500, ""}, R"({"body":"","kind":"http","status":500})", "http 500: "},
      {Serialization{"missing field `x`"}, R"({"kind":"serialization","message":"missing field `x`"})",
       "serialization: missing field `x`"},
      {InvalidArgument{"bad"}, R"({"kind":"invalid_argument","message":"bad"})", "invalid argument: bad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(to_json(c.error).dump(), c.json);
    EXPECT_EQ(display(c.error), c.display);
  }
}

TEST(GatewayError, EncodePathSegment) {
  struct Case {
    std::string in, out;
  };
  // Empty input stays empty, and the unreserved letters, digits, '-', '_', '.' and '~' pass
  // through, '..' included. Each byte of a multi-byte UTF-8 character gets its own escape.
  const Case cases[] = {
      {"", ""},
      {"abc-XYZ_0.9~", "abc-XYZ_0.9~"},
      {"a b/c", "a%20b%2Fc"},
      {"\xC5\x9F", "%C5%9F"},
      {"..", ".."},
      {"?#%", "%3F%23%25"},
  };
  for (const auto& c : cases) EXPECT_EQ(http_syntax::percent_encode_component(c.in), c.out) << c.in;
}

TEST(GatewayError, DecodeUploadMetaHeader) {
  struct Case {
    std::string name, in;
    std::optional<std::string> out;
    std::string error;
  };
  const Case cases[] = {
      {"avatar meta", "%7B%22filename%22%3A%22a.png%22%2C%22contentType%22%3A%22image%2Fpng%22%7D",
       R"({"filename":"a.png","contentType":"image/png"})", ""},
      {"lower-case hex", "%7b%7d", "{}", ""},
      {"percent at the end", "ab%", "ab%", ""},
      {"percent before one byte", "ab%4", "ab%4", ""},
      {"percent before non-hex", "%zz%4g", "%zz%4g", ""},
      {"plus stays", "a+b", "a+b", ""},
      {"literal mix", "{%22a%22:1}", R"({"a":1})", ""},
      {"utf8 escapes", "%C5%9F", "\xC5\x9F", ""},
      {"invalid utf8", "ab%FF", std::nullopt,
       "upload metadata not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 2"},
      {"truncated utf8", "%C5", std::nullopt, "upload metadata not valid UTF-8: incomplete utf-8 byte sequence from index 0"},
  };
  // A case without an expected output must fail. Its displayed error is the "invalid argument: "
  // prefix, then the text from decode_upload_meta_header, which names the sequence length and the
  // byte index where UTF-8 checking stopped.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_upload_meta_header(c.in);
    if (c.out) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, *c.out);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(display(r.error()), "invalid argument: " + c.error);
    }
  }
}

}  // namespace
}  // namespace corvanelle::gateway
