/*
 * Tests the strict reader against exact error texts, the kinds of numbers it produces, its nesting
 * limit, and random texts built and written with nlohmann::json. Errors give a one-based line and
 * a column that counts the bytes read on that line, so an offending byte's column is its own
 * position, and column 0 means just after a line feed. Accepted values are compared with
 * nlohmann::json values. In the random test, nlohmann's accept() is the reference for what strict
 * JSON allows.
 */
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "json/write.hpp"

namespace {

using corvanelle::json::parse;
using nlohmann::json;

TEST(Reader, SyntaxErrorsWithPositions) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // Numbers are reported at the byte that ends them: "1e400" at column 5, its last byte, and the
  // 400 nines after "[" at column 401.
  const Case cases[] = {
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"only spaces", "   ", "EOF while parsing a value at line 1 column 3"},
      {"stray byte", "x", "expected value at line 1 column 1"},
      {"comment", "/* c */ 1", "expected value at line 1 column 1"},
      {"NaN", "NaN", "expected value at line 1 column 1"},
      {"cut null", "nul", "EOF while parsing a value at line 1 column 3"},
      {"bad null", "nulx", "expected ident at line 1 column 4"},
      {"bad true", "trux", "expected ident at line 1 column 4"},
      {"array trailing comma", "[1,]", "trailing comma at line 1 column 4"},
      {"array missing comma", "[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"array cut", "[1,2", "EOF while parsing a list at line 1 column 4"},
      {"array open", "[", "EOF while parsing a list at line 1 column 1"},
      {"missing colon", R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"object trailing comma", R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"key not a string", "{1:2}", "key must be a string at line 1 column 2"},
      {"object missing comma", R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"object open", "{", "EOF while parsing an object at line 1 column 1"},
      {"object cut after colon", R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {"trailing value", "[1] x", "trailing characters at line 1 column 5"},
      {"second value", "1 2", "trailing characters at line 1 column 3"},
      {"extra brace", R"({"a":1}})", "trailing characters at line 1 column 8"},
      {"cut string", R"("ab)", "EOF while parsing a string at line 1 column 3"},
      {"cut escape", "\"\\", "EOF while parsing a string at line 1 column 2"},
      {"invalid escape", R"("a\qb")", "invalid escape at line 1 column 4"},
      {"bad hex", R"("\u12G4")", "invalid escape at line 1 column 7"},
      {"cut hex", R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {"control character", "\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"raw line feed in string", "\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"lone trailing surrogate", R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {"leading surrogate then letter", R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {"leading surrogate alone", R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
      {"invalid UTF-8", "\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"overlong UTF-8", "\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},
      {"UTF-8 surrogate", "\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"leading zero", "01", "invalid number at line 1 column 2"},
      {"lone minus", "-", "EOF while parsing a value at line 1 column 1"},
      {"minus letter", "-a", "invalid number at line 1 column 2"},
      {"dot at end", "1.", "EOF while parsing a value at line 1 column 2"},
      {"dot letter", "1.a", "invalid number at line 1 column 3"},
      {"exponent at end", "1e", "EOF while parsing a value at line 1 column 2"},
      {"exponent letter", "1e+x", "invalid number at line 1 column 4"},
      {"too large", "1e400", "number out of range at line 1 column 5"},
      {"too many digits", "[" + std::string(400, '9') + "]", "number out of range at line 1 column 401"},
      {"plus sign", "+1", "expected value at line 1 column 1"},
      {"third line", "[1,\n2,\n x]", "expected value at line 3 column 2"},
      {"position after line feed", "[1,\n", "EOF while parsing a value at line 2 column 0"},
      {"single quotes", "'a'", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse(c.text);
    // Streaming r->dump() runs only when the assertion fails, that is when the text was wrongly
    // accepted and r holds a value.
    ASSERT_FALSE(r.has_value()) << r->dump();
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

// nlohmann::json compares numbers by value across its integer, unsigned and float kinds, so the
// type check after each equality is what pins the kind. For example, 2 must read as unsigned, one
// past the u64 maximum as a double, and the i64 minimum as a signed integer.
TEST(Reader, ValuesAndNumberKinds) {
  struct Case {
    const char* name;
    std::string text;
    json expected;
  };
  // In the first case "b" appears twice, so the expected object has b equal to 3. nlohmann's
  // default object keeps its keys sorted, so a comes first.
  const Case cases[] = {
      {"members sorted, last duplicate wins", R"( {"b":1,"a":2,"b":3} )", json{{"a", 2u}, {"b", 3u}}},
      {"escapes", R"("\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")", json("\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80")},
      {"raw non-ASCII kept", "\"\xc4\x9f\"", json("\xc4\x9f")},
      {"u64 max", "18446744073709551615", json(std::uint64_t{18446744073709551615ull})},
      {"i64 min", "-9223372036854775808", json(std::int64_t{INT64_MIN})},
      {"beyond u64 is a double", "18446744073709551616", json(18446744073709551616.0)},
      {"below i64 is a double", "-9223372036854775809", json(-9223372036854775809.0)},
      {"fraction", "2.5", json(2.5)},
      {"exponent", "25e-1", json(2.5)},
      {"tiny reads as zero", "1e-400", json(0.0)},
      {"zero exponent", "0e999", json(0.0)},
      {"nested", "[[],{},[null,true,false]]", json::parse("[[],{},[null,true,false]]")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse(c.text);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(*r, c.expected);
    EXPECT_EQ(r->type(), c.expected.type());
  }
  // Negative zero equals zero under ==, so its sign is checked directly; it must read as a float,
  // since an integer kind cannot carry the sign.
  auto minus_zero = parse("-0");
  ASSERT_TRUE(minus_zero);
  ASSERT_TRUE(minus_zero->is_number_float());
  EXPECT_TRUE(std::signbit(minus_zero->get<double>()));
}

// Up to 127 levels are accepted and the 128th opening is refused; for arrays that opening is the
// 128th byte, hence column 128. Objects are counted the same way, each level being the five bytes
// {"a": before its value.
TEST(Reader, DepthLimit) {
  auto nested = [](int depth, char open, char close) {
    std::string s;
    for (int k = 0; k < depth; ++k) s += open == '{' ? std::string(R"({"a":)") : std::string(1, open);
    s += "1";
    s.append(static_cast<std::size_t>(depth), close);
    return s;
  };
  EXPECT_TRUE(parse(nested(127, '[', ']')));
  auto deep = parse(nested(128, '[', ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().to_string(), "recursion limit exceeded at line 1 column 128");
  EXPECT_TRUE(parse(nested(127, '{', '}')));
  EXPECT_FALSE(parse(nested(128, '{', '}')));
  // Far deeper than the limit fails without exhausting the stack.
  EXPECT_FALSE(parse(std::string(100000, '[')));
}

// Random valid texts round-trip; every prefix and byte change of them is handled without a crash, and the
// reader never accepts what a strict reference reader refuses.
TEST(Reader, GrindRandomInputs) {
  // A fixed seed keeps every run on the same 300 values, so a failure repeats.
  std::mt19937 rng(20240611);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  std::function<json(int)> make = [&](int depth) -> json {
    // Below depth 5 all seven kinds can be chosen; deeper, only the five scalar kinds, so
    // containers stop nesting and each value stays finite.
    switch (pick(depth > 4 ? 5 : 7)) {
      case 0: return nullptr;
      case 1: return pick(2) == 0;
      // mt19937 gives 32-bit outputs, so subtracting 2^31 spreads integers over -2147483648 to
      // 2147483647, negatives included.
      case 2: return static_cast<std::int64_t>(rng()) - (1ll << 31);
      case 3: return static_cast<double>(rng()) / 1000.0;
      case 4: {
        static const char* pieces[] = {"a", "\xc3\xa9", "\"", "\\", "\n", "\x01", "z", " ", "\xf0\x9f\x98\x80"};
        std::string s;
        // From zero to five pieces, so empty strings occur too.
        for (int k = pick(6); k > 0; --k) s += pieces[pick(9)];
        return s;
      }
      case 5: {
        json a = json::array();
        for (int k = pick(4); k > 0; --k) a.push_back(make(depth + 1));
        return a;
      }
      default: {
        json o = json::object();
        // Keys are single letters from a to e; a repeated key overwrites, so an object may end
        // with fewer members than were drawn.
        for (int k = pick(4); k > 0; --k) o[std::string(1, static_cast<char>('a' + pick(5)))] = make(depth + 1);
        return o;
      }
    }
  };
  // The characters that a single change puts into a text; sizeof bytes - 1 below leaves out the
  // literal's terminating NUL.
  static const char bytes[] = "{}[]\",:\\ \n0-1e.tnu\x01\xff";
  for (int round = 0; round < 300; ++round) {
    const json value = make(0);
    const std::string text = corvanelle::json::write(value);
    auto back = parse(text);
    ASSERT_TRUE(back) << text << ": " << back.error().to_string();
    EXPECT_EQ(*back, value) << text;
    // Writing the parsed value again must give the same bytes, so the written text depends on the
    // value alone.
    EXPECT_EQ(corvanelle::json::write(*back), text);
    // Every strict prefix of a text, from empty to one byte short, is tried; any prefix this
    // reader accepts, the reference must accept too.
    for (std::size_t cut = 0; cut < text.size(); ++cut) {
      auto r = parse(std::string_view(text).substr(0, cut));
      if (r) {
        EXPECT_TRUE(json::accept(text.substr(0, cut))) << text.substr(0, cut);
      }
    }
    for (int m = 0; m < 20; ++m) {
      std::string changed = text;
      if (changed.empty()) break;
      changed[static_cast<std::size_t>(pick(static_cast<int>(changed.size())))] = bytes[pick(sizeof bytes - 1)];
      auto r = parse(changed);
      const bool reference = json::accept(changed);
      if (r) {
        EXPECT_TRUE(reference) << changed;
      } else {
        // Any refusal reports a line, and lines start at 1.
        EXPECT_GE(r.error().line, 1u);
        if (reference) {
          // The only texts the reference takes and this reader refuses: lone surrogates in escapes.
          EXPECT_NE(r.error().message.find("surrogate"), std::string::npos) << changed;
        }
      }
    }
  }
}

}  // namespace
