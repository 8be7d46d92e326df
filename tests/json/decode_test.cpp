/*
 * Tests both decoding paths of the JSON library against the record, enum and union types from
 * test_types.hpp. decode_text reads straight from text and reports a ReadError carrying line and
 * column. decode works on an already parsed value and reports a plain string without a position.
 * The tests fix the exact error wording for each failure, compare decoded values field by field,
 * and then feed both paths with truncated and randomly altered texts to show that neither crashes.
 */
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "json/test_types.hpp"

namespace {

namespace j = corvanelle::json;
using namespace corvanelle::json::testing;
using corvanelle::json::ReadError;

// Turns success into "ok" and failure into the error text with its position, so one table row can
// compare either outcome as a string.
template <class T>
std::string from_text(std::string_view text) {
  auto r = j::decode_text<T>(text);
  return r ? "ok" : r.error().to_string();
}

template <class T>
std::string from_value(std::string_view text) {
  auto v = j::parse(text);
  // A parse failure gets the "parse: " prefix, which keeps it apart from a decode error on a
  // parsed value.
  if (!v) return "parse: " + v.error().to_string();
  auto r = j::decode<T>(*v);
  return r ? "ok" : r.error();
}

// A pair of function pointers lets a table row carry its target type as a value, because a row
// cannot hold a template argument.
struct Decoders {
  std::string (*text)(std::string_view);
  std::string (*value)(std::string_view);
};
// as<T> is a variable template, so a row simply writes as<std::uint8_t> to choose both decoders
// for that type.
template <class T>
constexpr Decoders as{&from_text<T>, &from_value<T>};

// Every error form, read from text (with position) and from a parsed value (without).
TEST(Decode, ErrorTexts) {
  struct Case {
    const char* name;
    Decoders as;
    std::string input;
    std::string text_error;
    std::string value_error;  // empty: the text error without its position
  };
  using Pair = std::pair<std::string, std::string>;
  // Scalars are reported at the column of their last character, so "300" gives column 3. A wrong
  // container is reported at the column just before its opening bracket, so "{}" gives column 0
  // and " []" gives column 1. Parsing merges duplicate keys, so the value path sees only one key:
  // it can succeed, or report a different error, where the text path reports a duplicate.
  // Differently spelled aliases stay separate keys, so both paths refuse those. Surplus array
  // elements are "trailing characters" to the text path but "invalid length" to the value path.
  const Case cases[] = {
      {"u8 out of range", as<std::uint8_t>, "300", "invalid value: integer `300`, expected u8 at line 1 column 3", ""},
      {"negative u64", as<std::uint64_t>, "-1", "invalid value: integer `-1`, expected u64 at line 1 column 2", ""},
      {"fraction for u64", as<std::uint64_t>, "2.5", "invalid type: floating point `2.5`, expected u64 at line 1 column 3", ""},
      {"exponent for u64", as<std::uint64_t>, "1e3", "invalid type: floating point `1000.0`, expected u64 at line 1 column 3", ""},
      {"minus zero for u64", as<std::uint64_t>, "-0", "invalid type: floating point `-0.0`, expected u64 at line 1 column 2", ""},
      {"beyond u64", as<std::uint64_t>, "18446744073709551616",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20", ""},
      {"beyond i64", as<std::int64_t>, "9223372036854775808",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19", ""},
      {"below i16", as<std::int16_t>, "-40000", "invalid value: integer `-40000`, expected i16 at line 1 column 6", ""},
      {"integer for string", as<std::string>, "5", "invalid type: integer `5`, expected a string at line 1 column 1", ""},
      {"boolean for string", as<std::string>, "true", "invalid type: boolean `true`, expected a string at line 1 column 4", ""},
      {"null for string", as<std::string>, " null", "invalid type: null, expected a string at line 1 column 5", ""},
      {"string for boolean", as<bool>, R"("x")", "invalid type: string \"x\", expected a boolean at line 1 column 3", ""},
      {"escaped string described", as<bool>, R"("a\"b\n\u0001é")",
       "invalid type: string \"a\\\"b\\n\\u{1}é\", expected a boolean at line 1 column 16", ""},
      {"string for f64", as<double>, R"("1")", "invalid type: string \"1\", expected f64 at line 1 column 3", ""},
      {"map for sequence", as<std::vector<std::string>>, "{}", "invalid type: map, expected a sequence at line 1 column 0", ""},
      {"sequence for map", as<std::map<std::string, int>>, " []", "invalid type: sequence, expected a map at line 1 column 1", ""},
      {"element type", as<std::vector<std::string>>, R"(["a",1])", "invalid type: integer `1`, expected a string at line 1 column 6", ""},
      {"optional keeps the inner type", as<std::optional<std::string>>, "5",
       "invalid type: integer `5`, expected a string at line 1 column 1", ""},
      {"short pair", as<Pair>, R"(["a"])", "invalid length 1, expected a tuple of size 2 at line 1 column 5", ""},
      {"long pair", as<Pair>, R"(["a","b","c"])", "trailing characters at line 1 column 10",
       "invalid length 3, expected 2 elements in sequence"},
      {"string for pair", as<Pair>, R"("ab")", "invalid type: string \"ab\", expected a tuple of size 2 at line 1 column 4", ""},
      // ButtonRect
      {"rect string member", as<ButtonRect>, R"({"right":"1","top":2,"width":3,"height":4})",
       "invalid type: string \"1\", expected f64 at line 1 column 12", ""},
      {"rect without right and top", as<ButtonRect>, R"({"width":3,"height":4})",
       "missing field `right` at line 1 column 22", ""},
      {"rect of three", as<ButtonRect>, "[1,2,3]",
       "invalid length 3, expected struct ButtonRect with 4 elements at line 1 column 7", ""},
      {"rect of five", as<ButtonRect>, "[1,2,3,4,5]", "trailing characters at line 1 column 10",
       "invalid length 5, expected 4 elements in sequence"},
      {"rect array member", as<ButtonRect>, R"([1,"2",3,4])", "invalid type: string \"2\", expected f64 at line 1 column 6", ""},
      {"rect from string", as<ButtonRect>, R"("x")", "invalid type: string \"x\", expected struct ButtonRect at line 1 column 3", ""},
      {"rect from null", as<ButtonRect>, "null", "invalid type: null, expected struct ButtonRect at line 1 column 4", ""},
      {"rect duplicate", as<ButtonRect>, R"({"right":1,"top":2,"width":3,"height":4,"right":5})",
       "duplicate field `right` at line 1 column 47", "ok"},
      {"rect duplicate before spaces", as<ButtonRect>, R"({"right":1,"right" :5})",
       "duplicate field `right` at line 1 column 19", "missing field `top`"},
      // Records with options
      {"alias and key both given", as<Rich>, R"({"id":"a","read_tokens":1,"readTokens":2})",
       "duplicate field `readTokens` at line 1 column 38", "duplicate field `readTokens`"},
      {"required after optional", as<Rich>, R"({"label":null})", "missing field `id` at line 1 column 14", ""},
      {"defaulted string refuses null", as<Rich>, R"({"id":"a","authorKind":null})",
       "invalid type: null, expected a string at line 1 column 27", ""},
      {"nested sequence for string", as<Rich>, R"({"id":["a"]})", "invalid type: sequence, expected a string at line 1 column 6", ""},
      {"header pair too short", as<Rich>, R"({"id":"a","headers":[["a","b"],["c"]]})",
       "invalid length 1, expected a tuple of size 2 at line 1 column 36", ""},
      {"unknown key refused", as<Strict>, R"({"name":"a","x":1})", "unknown field `x`, expected `name` at line 1 column 15", ""},
      {"array form refused", as<NoArray>, "[1]", "invalid type: sequence, expected struct NoArray at line 1 column 0", ""},
      {"i8 member", as<NoArray>, R"({"x":200})", "invalid value: integer `200`, expected i8 at line 1 column 8", ""},
      // String enums
      {"enum in capitals", as<Span>, R"({"start":1,"end":2,"kind":"PERSON"})",
       "unknown variant `PERSON`, expected one of `person`, `email`, `credit_card` at line 1 column 34", ""},
      {"enum object with value", as<Span>, R"({"start":1,"end":2,"kind":{"email":1}})",
       "invalid type: integer `1`, expected unit at line 1 column 37", ""},
      {"enum empty object", as<Span>, R"({"start":1,"end":2,"kind":{}})",
       "invalid value: map, expected map with a single key at line 1 column 28", ""},
      {"enum number", as<Span>, R"({"start":1,"end":2,"kind":5})",
       "invalid type: integer `5`, expected string or map at line 1 column 27", ""},
      // Adjacently tagged
      {"frame without kind", as<Frame>, R"({"data":{"text":"hi"}})", "missing field `kind` at line 1 column 22", ""},
      {"frame without data", as<Frame>, R"({"kind":"done"})", "missing field `data` at line 1 column 15", ""},
      {"frame kind case", as<Frame>, R"({"kind":"Token","data":{}})",
       "unknown variant `Token`, expected one of `token`, `cache`, `done` at line 1 column 26", ""},
      {"frame kind empty map", as<Frame>, R"({"kind":{},"data":{}})",
       "invalid value: map, expected map with a single key at line 1 column 21", ""},
      {"frame kind not unit", as<Frame>, R"({"kind":{"done":1},"data":{}})",
       "invalid type: integer `1`, expected unit at line 1 column 29", ""},
      {"frame kind sequence", as<Frame>, R"({"kind":[],"data":{}})",
       "invalid type: sequence, expected string or map at line 1 column 21", ""},
      {"frame data null", as<Frame>, R"({"kind":"done","data":null})",
       "invalid type: null, expected struct variant Frame::Done at line 1 column 27", ""},
      {"frame data duplicate spelling", as<Frame>,
       R"({"kind":"cache","data":{"readTokens":1,"read_tokens":2,"writeTokens":3,"ratio":1}})",
       "duplicate field `readTokens` at line 1 column 82", ""},
      {"frame first faulty key in order", as<Frame>, R"({"kind":"token","data":{"text":1,"gatewayKind":5}})",
       "invalid type: integer `5`, expected a string at line 1 column 50", ""},
      {"frame negative count", as<Frame>, R"({"kind":"cache","data":{"readTokens":-1,"writeTokens":3,"ratio":1}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 67", ""},
      {"frame not an object", as<Frame>, "[]", "invalid type: sequence, expected adjacently tagged enum Frame at line 1 column 0", ""},
      // Internally tagged
      {"message missing field", as<Message>, R"({"type":"cancel"})", "missing field `requestId` at line 1 column 17", ""},
      {"message unknown type", as<Message>, R"({"type":"nope"})",
       "unknown variant `nope`, expected one of `ping`, `cancel`, `http_request` at line 1 column 15", ""},
      {"message without type", as<Message>, R"({"requestId":"a"})", "missing field `type` at line 1 column 17", ""},
      {"message trailing text", as<Message>, R"({"type":"ping"} x)", "trailing characters at line 1 column 17", "parse: trailing characters at line 1 column 17"},
      {"message duplicate member", as<Message>, R"({"type":"cancel","requestId":"a","requestId":"b"})",
       "duplicate field `requestId` at line 1 column 49", "ok"},
      {"message duplicate type", as<Message>, R"({"type":"ping","type":"ping"})", "duplicate field `type` at line 1 column 29", "ok"},
      {"message header not a pair", as<Message>, R"({"type":"http_request","requestId":"r","headers":[["a"]]})",
       "invalid length 1, expected a tuple of size 2 at line 1 column 57", ""},
      {"message type not a string", as<Message>, R"({"type":5})",
       "invalid type: integer `5`, expected variant identifier at line 1 column 10", ""},
      {"message not an object", as<Message>, "[]",
       "invalid type: sequence, expected internally tagged enum Message at line 1 column 0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.as.text(c.input), c.text_error);
    std::string value_error = c.value_error;
    if (value_error.empty()) value_error = c.text_error.substr(0, c.text_error.find(" at line "));
    EXPECT_EQ(c.as.value(c.input), value_error);
  }
}

// A ButtonRect decodes from an object, with keys in any order and unknown keys skipped however
// deeply nested they are. It also decodes from an array of exactly four numbers in declared order:
// right, top, width, height. The text path and the value path must give the same struct.
TEST(Decode, ButtonRectForms) {
  struct Case {
    const char* name;
    std::string input;
    ButtonRect expected;
  };
  const Case cases[] = {
      {"object with an extra key", R"({"height":4,"width":3,"extra":[1,{"a":null}],"top":2.5,"right":1})", {1, 2.5, 3, 4}},
      {"array of four", "[1,2,3,4.5]", {1, 2, 3, 4.5}},
      {"negative and exponent", R"({"right":-1,"top":1e2,"width":0,"height":-0.5})", {-1, 100, 0, -0.5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = j::decode_text<ButtonRect>(c.input);
    ASSERT_TRUE(t) << t.error().to_string();
    EXPECT_EQ(*t, c.expected);
    auto v = j::decode<ButtonRect>(*j::parse(c.input));
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(*v, c.expected);
  }
}

// One text covers the snake_case spellings (read_tokens, cost_usd_micros reaching cost), a skipped
// unknown member, null for an optional label, and defaults for absent fields (author_kind "", tag
// "none"). Spans appear in both their array and object forms. In the "counts" map a repeated key
// is accepted and the later value wins (b is 3), while a repeated struct field is refused.
TEST(Decode, FieldOptions) {
  const std::string text = R"({"id":"x","unknown":{"deep":[1,2,{"a":"b"}]},"read_tokens":7,"cost_usd_micros":12,
    "headers":[["a","b"]],"spans":[[3,9,"person"],{"kind":{"email":null},"end":2,"start":1}],"counts":{"b":2,"a":1,"b":3},
    "label":null,"ratio":1})";
  auto r = j::decode_text<Rich>(text);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->id, "x");
  EXPECT_EQ(r->label, std::nullopt);
  EXPECT_EQ(r->author_kind, "");
  EXPECT_EQ(r->tag, "none");
  EXPECT_TRUE(r->tools.empty());
  EXPECT_EQ(r->integrations, std::nullopt);
  EXPECT_TRUE(r->payload.is_null());
  EXPECT_EQ(r->read_tokens, 7u);
  EXPECT_EQ(r->cost, 12u);
  EXPECT_EQ(r->headers, (std::vector<std::pair<std::string, std::string>>{{"a", "b"}}));
  EXPECT_EQ(r->spans, (std::vector<Span>{{3, 9, Kind3::person}, {1, 2, Kind3::email}}));
  EXPECT_EQ(r->counts, (std::map<std::string, std::int32_t>{{"a", 1}, {"b", 3}}));
  EXPECT_EQ(r->ratio, 1.0);
  // The array form takes values in declared order; defaulted fields may be left off the end.
  auto seq = j::decode_text<Rich>(R"(["y",null,"agent","t",[],["i"]])");
  ASSERT_TRUE(seq) << seq.error().to_string();
  EXPECT_EQ(seq->author_kind, "agent");
  EXPECT_EQ(seq->tag, "t");
  EXPECT_EQ(seq->integrations, std::vector<std::string>{"i"});
  // The fields left off the end of the array form fall back to their defaults, so cost stays
  // empty.
  EXPECT_EQ(seq->cost, std::nullopt);
  // An optional field without a default must be present in the array form.
  EXPECT_EQ(from_text<Rich>(R"(["y"])"), "invalid length 1, expected struct Rich with 14 elements at line 1 column 5");
}

TEST(Decode, Unions) {
  // A Frame is adjacently tagged. The kind may be a string or a single-key map whose value is
  // null. Unknown members are skipped both beside "kind" and inside "data".
  auto token = j::decode<Frame>(*j::parse(R"({"data":{"text":"hi","gatewayKind":null,"zzz":1},"kind":"token","other":1})"));
  ASSERT_TRUE(token) << token.error();
  EXPECT_EQ(*token, Frame(Token{"hi", std::nullopt}));
  auto done = j::decode<Frame>(*j::parse(R"({"kind":{"done":null},"data":{"anything":[1]}})"));
  ASSERT_TRUE(done) << done.error();
  // Index 2 is the third alternative, done, matching the order token, cache, done in the
  // unknown-variant error.
  EXPECT_EQ(done->index(), 2u);
  // Cache data may also come in the array form, in declared field order.
  auto cache = j::decode_text<Frame>(R"({"kind":"cache","data":[1,2,0.5]})");
  ASSERT_TRUE(cache) << cache.error().to_string();
  EXPECT_EQ(*cache, Frame(Cache{1, 2, 0.5}));

  struct Case {
    const char* name;
    std::string input;
    Message expected;
  };
  // A Message is internally tagged. "type" may come after the other members, unknown members are
  // skipped, and whitespace after the object is allowed. A null body becomes nullopt, and absent
  // headers become an empty list.
  const Case cases[] = {
      {"tag after fields, unknown members skipped", R"({"v":7,"extra":true,"type":"ping"})", Ping{}},
      {"spaces after the value", "{\"type\":\"ping\"} \n", Ping{}},
      {"defaults", R"({"type":"http_request","requestId":"r","body":null})", Request{"r", {}, std::nullopt}},
      {"full request", R"({"requestId":"r","headers":[["a","1"],["b","2"]],"body":"eA==","type":"http_request"})",
       Request{"r", {{"a", "1"}, {"b", "2"}}, "eA=="}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = j::decode_text<Message>(c.input);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, c.expected);
  }
}

// Decoders meet cut and altered texts without crashing; every text error has a position.
TEST(Decode, GrindCutAndAlteredTexts) {
  const std::string texts[] = {
      R"({"id":"x","label":"l","tools":["a","b"],"payload":{"k":[1,2.5,null]},"counts":{"a":1},"readTokens":3,)"
      R"("headers":[["a","b"]],"spans":[[1,2,"email"],{"start":1,"end":2,"kind":{"person":null}}],"ratio":0.5})",
      R"({"type":"http_request","requestId":"r","headers":[["a","1"]],"body":"eA=="})",
      R"({"kind":"cache","data":{"read_tokens":1,"writeTokens":2,"ratio":1e-3}})",
  };
  // The fixed seed makes the same alterations happen on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  // Subtracting 1 from sizeof leaves out the array's terminating NUL, so it is never chosen as a
  // replacement.
  static const char bytes[] = "{}[]\",:\\ 0-1e.nul\x01\xff";
  auto check = [](std::string_view t) {
    auto a = j::decode_text<Rich>(t);
    auto b = j::decode_text<Message>(t);
    auto c = j::decode_text<Frame>(t);
    // The error is checked for each of the three target types that failed, and every one must
    // carry a position, meaning a line of at least 1.
    for (const ReadError* e : {a ? nullptr : &a.error(), b ? nullptr : &b.error(), c ? nullptr : &c.error()}) {
      if (e) {
        EXPECT_GE(e->line, 1u) << t;
      }
    }
    // On the value path only the absence of a crash matters, so its results are discarded.
    if (auto v = j::parse(t)) {
      (void)j::decode<Rich>(*v);
      (void)j::decode<Message>(*v);
      (void)j::decode<Frame>(*v);
    }
  };
  for (const auto& text : texts) {
    // Every prefix is tried, from the empty text up to the full text.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) check(std::string_view(text).substr(0, cut));
    for (int m = 0; m < 500; ++m) {
      std::string changed = text;
      // Each of the 500 variants per text has between one and three bytes replaced at random
      // positions.
      for (int k = 1 + static_cast<int>(rng() % 3); k > 0; --k)
        changed[rng() % changed.size()] = bytes[rng() % (sizeof bytes - 1)];
      check(changed);
    }
  }
}

}  // namespace
