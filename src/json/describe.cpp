/*
 * Builds the human-readable texts of decode errors. describe() names a found value: booleans,
 * integers, floating points in a compact shortest form, strings with control characters escaped,
 * and containers as "sequence" or "map". The invalid_*, missing_field, duplicate_field,
 * unknown_field and unknown_variant functions wrap those descriptions into whole messages, and
 * one_of formats the list of expected names. describe(const nlohmann::json&) sends floats through
 * describe(const Number&), which uses format_double and append_double.
 */
#include "json/describe.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/core.h>

namespace corvanelle::json {

void append_double(std::string& out, double v) {
  // Shortest round-trip digits, then laid out by the decimal exponent.
  char buf[64];
  // Scientific to_chars with no precision gives the shortest digits that read back to the same
  // double, e.g. 1234.5 becomes "1.2345e+03".
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool negative = false;
  if (!sci.empty() && sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  int exp10 = 0;
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int len = static_cast<int>(digits.size());
  // Worked cases: 1234.5 gives digits "12345", exp10 3, kk 4, len 5, which takes the second branch
  // and prints "1234.5". 100.0 gives "1", kk 3, which takes the first branch and prints "100.0".
  const int kk = exp10 + 1;  // position of the decimal point counted from the first digit
  if (negative) out.push_back('-');
  if (len <= kk && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - len), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // Used when kk > 16 or kk <= -5, e.g. 1e-7 (kk -6) prints "1e-7" and 1.5e20 prints "1.5e20".
    // The exponent has no plus sign and no zero padding.
    out.push_back(digits[0]);
    if (len > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
}

std::string format_double(double v) {
  std::string s;
  append_double(s, v);
  return s;
}

std::string describe_bool(bool b) { return b ? "boolean `true`" : "boolean `false`"; }

std::string describe(const Number& n) {
  switch (n.tag) {
    case Number::unsigned_int: return fmt::format("integer `{}`", n.u);
    case Number::signed_int: return fmt::format("integer `{}`", n.i);
    case Number::floating: break;
  }
  // NaN and the infinities are named here, so format_double only ever sees finite values.
  if (!std::isfinite(n.f)) return fmt::format("floating point `{}`", std::isnan(n.f) ? "NaN" : (n.f < 0 ? "-inf" : "inf"));
  return "floating point `" + format_double(n.f) + "`";
}

std::string describe_string(std::string_view s) {
  std::string out = "string \"";
  for (std::size_t k = 0; k < s.size(); ++k) {
    const auto c = static_cast<unsigned char>(s[k]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xc2 && k + 1 < s.size() && static_cast<unsigned char>(s[k + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[k + 1]) <= 0x9f) {
      // C1 control characters
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[k + 1]));
      ++k;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

std::string describe(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    // discarded values print like null, and binary values like arrays.
    case T::discarded: return "null";
    case T::boolean: return describe_bool(v.get<bool>());
    case T::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case T::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case T::number_float: return describe(Number{Number::floating, 0, 0, v.get<double>()});
    case T::string: return describe_string(v.get_ref<const std::string&>());
    case T::array:
    case T::binary: return "sequence";
    case T::object: return "map";
  }
  return "null";
}

std::string one_of(std::span<const std::string_view> names) {
  // One name gives `a`, two give `a` or `b`, and three or more give "one of `a`, `b`, `c`". An
  // empty list would give "one of ", so both callers below test for it first.
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k) out += ", ";
    out += fmt::format("`{}`", names[k]);
  }
  return out;
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}
std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}
std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }
std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }
std::string unknown_field(std::string_view key, std::span<const std::string_view> known) {
  if (known.empty()) return fmt::format("unknown field `{}`, there are no fields", key);
  return fmt::format("unknown field `{}`, expected {}", key, one_of(known));
}
std::string unknown_variant(std::string_view name, std::span<const std::string_view> known) {
  if (known.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
  return fmt::format("unknown variant `{}`, expected {}", name, one_of(known));
}

}  // namespace corvanelle::json
