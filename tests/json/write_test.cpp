/*
 * Checks the writer's exact text for doubles, strings, records, unions and held nlohmann values,
 * and that written records and unions decode back equal. Records follow their declared field
 * order, while held values and maps come out with sorted keys. Finite doubles and written records
 * are read back to show nothing is lost.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "json/test_types.hpp"

namespace {

namespace j = corvanelle::json;
using namespace corvanelle::json::testing;

// Whole doubles keep a .0; 1e15 is written in full while 1e16 takes an exponent, and 0.00001 stays
// fixed while 1e-6 takes one. Each finite text must parse back to exactly the same double.
TEST(Write, Doubles) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {1.0, "1.0"},           {0.1, "0.1"},           {-2.5, "-2.5"},
      {123.456, "123.456"},   {-0.0, "-0.0"},         {1e15, "1000000000000000.0"},
      {1e16, "1e16"},         {1.5e17, "1.5e17"},     {0.00001, "0.00001"},
      {1e-6, "1e-6"},         {1.5e-7, "1.5e-7"},     {1e300, "1e300"},
      {5e-324, "5e-324"},     {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::nan(""), "null"}, {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(j::write(c.value), c.text);
    // NaN and infinity are written as null, which does not parse as a double, so only finite
    // values are read back.
    if (std::isfinite(c.value)) {
      auto back = j::parse(c.text);
      ASSERT_TRUE(back);
      EXPECT_EQ(back->get<double>(), c.value);
    }
  }
}

TEST(Write, Strings) {
  struct Case {
    const char* name;
    std::string value;
    std::string text;
  };
  const Case cases[] = {
      {"quote, line feed, unit separator, non-ASCII", "q\"\n\x1f\xc4\x9f", R"("q\"\n\u001fğ")"},
      {"short escapes", "\b\f\r\t\\", R"("\b\f\r\t\\")"},
      {"solidus and DEL unchanged", "/\x7f", "\"/\x7f\""},
      {"other control characters in lower-case hex", std::string("\0\x1b", 2), R"("\u0000\u001b")"},
      {"bytes that are not UTF-8 replaced", "a\xffz", "\"a\xEF\xBF\xBDz\""},
      {"runs around escapes and replacements", "ab\ncd\xC3\xA7\xC3" "ef\"", "\"ab\\ncd\xC3\xA7\xEF\xBF\xBD" "ef\\\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(j::write(c.value), c.text);
  }
}

TEST(Write, DeclaredOrderAndAbsentFields) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // label, extra, integrations and cost stay at their empty values, so the expected text shows
  // which absent fields are written: label as null, and no integrations, extra or costUsdMicros.
  Rich rich;
  rich.id = "a";
  rich.payload = nlohmann::json::parse(R"({"z":1,"a":[1.5,true,null,"x"]})");
  rich.counts = {{"b", 2}, {"a", -1}};
  rich.headers = {{"h", "v"}};
  rich.spans = {{3, 9, Kind3::credit_card}};
  rich.ratio = 1;
  // payload and counts come out sorted, a before z and a before b, though they were set in another
  // order. Record fields keep declared order, as does the dump of to_ordered.
  const Case cases[] = {
      {"button rect", j::write(ButtonRect{1, 2.5, 3, 4}), R"({"right":1.0,"top":2.5,"width":3.0,"height":4.0})"},
      {"record with absent fields", j::write(rich),
       R"({"id":"a","label":null,"authorKind":"","tag":"","tools":[],"payload":{"a":[1.5,true,null,"x"],"z":1},)"
       R"("counts":{"a":-1,"b":2},"readTokens":0,"headers":[["h","v"]],"spans":[{"start":3,"end":9,"kind":"credit_card"}],"ratio":1.0})"},
      {"adjacent union, optional written as null", j::write(Frame(Token{"hi", std::nullopt})),
       R"({"kind":"token","data":{"text":"hi","gatewayKind":null}})"},
      {"adjacent union without fields", j::write(Frame(Done{})), R"({"kind":"done","data":{}})"},
      {"internal union", j::write(Message(Request{"r", {}, "b"})),
       R"({"type":"http_request","requestId":"r","headers":[],"body":"b"})"},
      {"internal union without fields", j::write(Message(Ping{})), R"({"type":"ping"})"},
      {"u64 max", j::write(std::uint64_t{18446744073709551615ull}), "18446744073709551615"},
      {"held value sorted", j::write(nlohmann::json::parse(R"({"b":{"d":1,"c":2},"a":-3})")), R"({"a":-3,"b":{"c":2,"d":1}})"},
      {"unknown members kept after the named ones",
       j::write(*j::decode_text<Open>(R"({"z":[1],"access_token":"t","b":{"y":1,"x":2}})")),
       R"({"access_token":"t","b":{"x":2,"y":1},"z":[1]})"},
      {"ordered value keeps declared order", j::to_ordered(ButtonRect{1, 2, 3, 4}).dump(),
       R"({"right":1.0,"top":2.0,"width":3.0,"height":4.0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text, c.expected);
  }
}

// The values sit at the edges: a string with quotes and a line feed, an empty label that must not
// turn into nullopt, an empty integrations vector, the int32 minimum, the u64 maximum and a ratio
// of 0.1.
TEST(Write, RoundTrips) {
  Rich rich;
  rich.id = "id \"1\"\n";
  rich.label = "";
  rich.author_kind = "agent";
  rich.tag = "t";
  rich.tools = {"a", "", "ğ"};
  rich.integrations = std::vector<std::string>{};
  rich.payload = nlohmann::json::parse(R"({"k":[1,-2,2.5,{"n":null}]})");
  rich.extra = "x";
  rich.counts = {{"x", std::numeric_limits<std::int32_t>::min()}};
  rich.read_tokens = std::numeric_limits<std::uint64_t>::max();
  rich.cost = 0;
  rich.headers = {{"a", "b"}, {"c", "d"}};
  rich.spans = {{0, 1, Kind3::email}};
  rich.ratio = 0.1;
  const std::string text = j::write(rich);
  auto from_text = j::decode_text<Rich>(text);
  ASSERT_TRUE(from_text) << from_text.error().to_string();
  EXPECT_EQ(*from_text, rich);
  // Decoding from to_value must agree with decoding from text, the same agreement the JSON fuzz
  // target checks.
  auto from_value = j::decode<Rich>(j::to_value(rich));
  ASSERT_TRUE(from_value) << from_value.error();
  EXPECT_EQ(*from_value, rich);
  // Writing the decoded record again must reproduce the text byte for byte.
  EXPECT_EQ(j::write(*from_text), text);

  for (const Frame& f : {Frame(Token{"t", "g"}), Frame(Cache{1, 2, 0.25}), Frame(Done{})}) {
    auto back = j::decode_text<Frame>(j::write(f));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, f);
  }
  for (const Message& m : {Message(Ping{}), Message(Cancel{"c"}), Message(Request{"r", {{"a", "b"}}, std::nullopt})}) {
    auto back = j::decode_text<Message>(j::write(m));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, m);
  }
}

}  // namespace
