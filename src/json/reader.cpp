/*
 * Reads JSON text through a byte cursor that decoders pull from one token at a time. peek
 * classifies the next value by its first byte, the read_* methods consume scalars, and the
 * enter/next/leave methods walk arrays and objects under a shared depth budget. The private any()
 * reads or skips a whole value recursively, and parse() chains read_any() with finish() so only
 * white space may follow the value. Every failure becomes a ReadError whose line and column are
 * computed from the cursor offset, so where the cursor stands when an error is made decides the
 * reported position.
 */
#include "json/reader.hpp"

#include "runtime/utf8.hpp"

#include <charconv>
#include <limits>

#include <fmt/core.h>

#include "json/describe.hpp"

namespace corvanelle::json {

namespace {

constexpr std::string_view eof_list = "EOF while parsing a list";
constexpr std::string_view eof_object = "EOF while parsing an object";
constexpr std::string_view eof_string = "EOF while parsing a string";
constexpr std::string_view eof_value = "EOF while parsing a value";
constexpr std::string_view expected_colon = "expected `:`";
constexpr std::string_view expected_list_comma = "expected `,` or `]`";
constexpr std::string_view expected_object_comma = "expected `,` or `}`";
constexpr std::string_view expected_ident = "expected ident";
constexpr std::string_view expected_value = "expected value";
constexpr std::string_view invalid_escape = "invalid escape";
constexpr std::string_view invalid_number = "invalid number";
constexpr std::string_view number_out_of_range = "number out of range";
constexpr std::string_view invalid_code_point = "invalid unicode code point";
constexpr std::string_view control_character =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view key_must_be_string = "key must be a string";
constexpr std::string_view lone_surrogate = "lone leading surrogate in hex escape";
constexpr std::string_view trailing_comma = "trailing comma";
constexpr std::string_view trailing_characters = "trailing characters";
constexpr std::string_view end_of_hex_escape = "unexpected end of hex escape";
constexpr std::string_view recursion_limit = "recursion limit exceeded";

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Gives the value 0 to 15 of a hex digit in either case, or -1 for any other byte so hex4 can flag
// the escape.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}



}  // namespace

std::string ReadError::to_string() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

ReadError TextSource::error_at(std::size_t index, std::string message) const {
  std::size_t start_of_line = 0;
  std::size_t line = 1;
  for (std::size_t k = 0; k < index && k < s_.size(); ++k) {
    if (s_[k] == '\n') {
      ++line;
      start_of_line = k + 1;
    }
  }
  return ReadError{std::move(message), line, index - start_of_line};
}

// Leaves the cursor on the first byte that is not one of the four JSON white space bytes and
// returns that byte without consuming it; nullopt means the text ended.
std::optional<unsigned char> TextSource::skip_ws() {
  while (i_ < s_.size()) {
    const char c = s_[i_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++i_;
  }
  return std::nullopt;
}

// Only the first byte is looked at, so "nope" classifies as null and "-x" as number; the read_*
// call that follows checks the rest. peek_error puts the column one past the cursor, counting the
// byte that was looked at.
std::expected<Kind, ReadError> TextSource::peek() {
  auto b = skip_ws();
  if (!b) return std::unexpected(peek_error(std::string(eof_value)));
  switch (*b) {
    case 'n': return Kind::null;
    case 't':
    case 'f': return Kind::boolean;
    case '"': return Kind::string;
    case '[': return Kind::array;
    case '{': return Kind::object;
    default:
      if (*b == '-' || is_digit(*b)) return Kind::number;
      return std::unexpected(peek_error(std::string(expected_value)));
  }
}

// Each byte is consumed before it is compared, so a mismatch is reported just after the wrong
// byte; running out of text reports eof_value instead.
std::expected<void, ReadError> TextSource::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (i_ >= s_.size()) return std::unexpected(error(std::string(eof_value)));
    if (s_[i_++] != expected) return std::unexpected(error(std::string(expected_ident)));
  }
  return {};
}

std::expected<void, ReadError> TextSource::read_null() {
  // Precondition: the cursor stands on the 'n' that peek saw; only the remaining letters are
  // checked.
  ++i_;
  return parse_ident("ull");
}

std::expected<bool, ReadError> TextSource::read_bool() {
  // Precondition: the cursor stands on 't' or 'f'; that first byte picks which word the rest must
  // spell.
  const bool value = s_[i_++] == 't';
  if (auto r = parse_ident(value ? "rue" : "alse"); !r) return std::unexpected(r.error());
  return value;
}

std::expected<Number, ReadError> TextSource::read_number() {
  // The minus sign is consumed here, and parse_number gets positive=false, which it uses both to
  // find where the token starts and to pick the sign of the result.
  if (s_[i_] == '-') {
    ++i_;
    return parse_number(false);
  }
  return parse_number(true);
}

std::expected<Number, ReadError> TextSource::parse_number(bool positive) {
  // start includes the minus sign so from_chars sees the whole token; peek_byte returns 0 at the
  // end, a byte that is neither a digit, '.' nor 'e', so every scan loop stops there.
  const std::size_t start = positive ? i_ : i_ - 1;
  const std::size_t n = s_.size();
  auto peek_byte = [&]() -> unsigned char { return i_ < n ? static_cast<unsigned char>(s_[i_]) : 0; };
  if (i_ >= n) return std::unexpected(error(std::string(eof_value)));
  const auto first = static_cast<unsigned char>(s_[i_++]);
  std::uint64_t significand = 0;
  bool overflow = false;
  // A leading zero may not be followed by another digit ("01" fails), but "0.5" and "0e1" go on.
  if (first == '0') {
    if (is_digit(peek_byte())) return std::unexpected(peek_error(std::string(invalid_number)));
  } else if (first >= '1' && first <= '9') {
    significand = first - '0';
    while (is_digit(peek_byte())) {
      const unsigned digit = peek_byte() - '0';
      // Checks before multiplying that significand*10+digit stays within 64 bits; the first digit
      // that would overflow sets the flag and later digits are only skipped. Example:
      // 18446744073709551615 still fits, 18446744073709551616 sets overflow, and the number is
      // then read as a double by from_chars.
      if (!overflow && (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)) overflow = true;
      if (!overflow) significand = significand * 10 + digit;
      ++i_;
    }
  } else {
    return std::unexpected(error(std::string(invalid_number)));
  }
  bool is_float = overflow;
  if (peek_byte() == '.') {
    is_float = true;
    ++i_;
    std::size_t digits = 0;
    while (is_digit(peek_byte())) {
      ++i_;
      ++digits;
    }
    // A '.' needs at least one digit after it: "1." at the end of text reports eof_value, while
    // "1.]" reports invalid_number.
    if (digits == 0) {
      if (i_ < n) return std::unexpected(peek_error(std::string(invalid_number)));
      return std::unexpected(peek_error(std::string(eof_value)));
    }
  }
  if (peek_byte() == 'e' || peek_byte() == 'E') {
    is_float = true;
    ++i_;
    // The exponent sign is optional but one digit must follow; that byte is consumed before it is
    // checked, so a bad byte is reported just after itself.
    if (peek_byte() == '+' || peek_byte() == '-') ++i_;
    if (i_ >= n) return std::unexpected(error(std::string(eof_value)));
    if (!is_digit(static_cast<unsigned char>(s_[i_++]))) return std::unexpected(error(std::string(invalid_number)));
    while (is_digit(peek_byte())) ++i_;
  }
  // Integers with no fraction or exponent: positive ones stay unsigned, "-0" becomes the double
  // -0.0 so its sign survives, negatives down to -2^63 become signed, and larger negatives fall
  // back to a double.
  if (!is_float) {
    if (positive) return Number{Number::unsigned_int, significand, 0, 0};
    if (significand == 0) return Number{Number::floating, 0, 0, -0.0};
    // 0 - significand wraps in unsigned arithmetic and the cast yields the negative value; a
    // significand of 9223372036854775808 (2^63) gives INT64_MIN.
    if (significand <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      return Number{Number::signed_int, 0, static_cast<std::int64_t>(0 - significand), 0};
    }
    return Number{Number::floating, 0, 0, -static_cast<double>(significand)};
  }
  double value = 0;
  const char* b = s_.data() + start;
  const char* e = s_.data() + i_;
  // Floats are converted from the token text, minus sign included, rather than from significand,
  // so every digit takes part in the rounding.
  auto res = std::from_chars(b, e, value);
  if (res.ec == std::errc::result_out_of_range) {
    // Too large is an error; too small reads as zero. Tell them apart by the decimal exponent.
    const char* p = b + (positive ? 0 : 1);
    long magnitude = 0;
    bool found = false, in_fraction = false;
    long int_digits = 0, frac_index = 0;
    // The decimal exponent of the first significant digit is taken from the digits before 'e':
    // with n integer digits it is n-1, otherwise minus the position of the first non-zero
    // fractional digit. Example: "123.4" gives 2, "0.004" gives -3.
    for (; p < e && *p != 'e' && *p != 'E'; ++p) {
      if (*p == '.') {
        in_fraction = true;
        continue;
      }
      if (!in_fraction) {
        if (found || *p != '0') {
          found = true;
          ++int_digits;
        }
      } else {
        ++frac_index;
        if (!found && *p != '0') {
          found = true;
          magnitude = -frac_index;
        }
      }
    }
    if (int_digits > 0) magnitude = int_digits - 1;
    long exponent = 0;
    if (p < e) {
      ++p;
      bool neg = false;
      if (*p == '+' || *p == '-') neg = *p++ == '-';
      // Saturating at 100000 keeps exponent*10 from overflowing on very long exponents while
      // staying far beyond any double's range.
      for (; p < e; ++p) exponent = std::min(exponent * 10 + (*p - '0'), 100000L);
      if (neg) exponent = -exponent;
    }
    // A positive total means the value was too large. Example: "1e400" totals 400 and fails;
    // "1e-400" totals -400 and reads as 0.0, and "-1e-400" as -0.0.
    if (magnitude + exponent > 0) return std::unexpected(error(std::string(number_out_of_range)));
    value = positive ? 0.0 : -0.0;
  }
  return Number{Number::floating, 0, 0, value};
}

std::expected<std::uint16_t, ReadError> TextSource::hex4() {
  // With fewer than four bytes left, the cursor jumps to the end, so the eof_string error reports
  // the end of the text.
  if (s_.size() - i_ < 4) {
    i_ = s_.size();
    return std::unexpected(error(std::string(eof_string)));
  }
  int v = 0;
  bool ok = true;
  // All four bytes are read and consumed even when one is not hex, so the invalid_escape error
  // points just after the escape.
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(static_cast<unsigned char>(s_[i_ + k]));
    if (h < 0) ok = false;
    v = v * 16 + (h < 0 ? 0 : h);
  }
  i_ += 4;
  if (!ok) return std::unexpected(error(std::string(invalid_escape)));
  return static_cast<std::uint16_t>(v);
}

// Called with the cursor just after a backslash. out may be null when nothing is collected, and
// ignore skips the surrogate checks, so a skipped string accepts any four hex digits.
std::expected<void, ReadError> TextSource::parse_escape(std::string* out, bool ignore) {
  if (i_ >= s_.size()) return std::unexpected(error(std::string(eof_string)));
  const char c = s_[i_++];
  char plain = 0;
  switch (c) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': break;
    default: return std::unexpected(error(std::string(invalid_escape)));
  }
  if (c != 'u') {
    if (out) out->push_back(plain);
    return {};
  }
  auto n = hex4();
  if (!n) return std::unexpected(n.error());
  if (ignore) return {};
  // A low surrogate on its own is rejected; a value outside D800-DFFF is a code point by itself
  // and is appended as UTF-8.
  if (*n >= 0xdc00 && *n <= 0xdfff) return std::unexpected(error(std::string(lone_surrogate)));
  if (*n < 0xd800 || *n > 0xdbff) {
    if (out) runtime::append_utf8(*out, *n);
    return {};
  }
  for (char expected : std::string_view("\\u")) {
    if (i_ >= s_.size()) return std::unexpected(error(std::string(eof_string)));
    if (s_[i_++] != expected) return std::unexpected(error(std::string(end_of_hex_escape)));
  }
  auto n2 = hex4();
  if (!n2) return std::unexpected(n2.error());
  if (*n2 < 0xdc00 || *n2 > 0xdfff) return std::unexpected(error(std::string(lone_surrogate)));
  // Joins the pair into one code point from 10 bits of each half plus 0x10000. Example: D83D and
  // DE00 give (0x3D<<10 | 0x200) + 0x10000 = 0x1F600.
  const std::uint32_t cp = (((static_cast<std::uint32_t>(*n) - 0xd800) << 10) | (*n2 - 0xdc00)) + 0x10000;
  if (out) runtime::append_utf8(*out, cp);
  return {};
}

// Called with the cursor just after the opening quote. Each run of plain bytes between escapes is
// copied with one append, and on success the cursor ends after the closing quote.
std::expected<void, ReadError> TextSource::parse_str(std::string* out, bool ignore) {
  bool bad_utf8 = false;
  const std::size_t n = s_.size();
  for (;;) {
    const std::size_t start = i_;
    while (i_ < n) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++i_;
    }
    const auto segment = s_.substr(start, i_ - start);
    // Invalid UTF-8 is only remembered here and is reported once the closing quote is reached. An
    // unterminated or badly escaped string therefore reports that problem instead, and the
    // invalid_code_point position lies after the quote.
    if (!bad_utf8 && !runtime::is_valid_utf8(segment)) bad_utf8 = true;
    if (out) out->append(segment);
    if (i_ == n) return std::unexpected(error(std::string(eof_string)));
    const char c = s_[i_];
    if (c == '"') {
      ++i_;
      if (bad_utf8) return std::unexpected(error(std::string(invalid_code_point)));
      return {};
    }
    if (c == '\\') {
      ++i_;
      if (auto r = parse_escape(out, ignore); !r) return r;
      continue;
    }
    // In skip mode the cursor stays on the control byte; when reading, the byte is consumed first,
    // so the reported column is one larger.
    if (ignore) return std::unexpected(error(std::string(control_character)));
    ++i_;
    return std::unexpected(error(std::string(control_character)));
  }
}

std::expected<std::string, ReadError> TextSource::read_string() {
  // Precondition: the cursor stands on the opening quote.
  ++i_;
  std::string out;
  if (auto r = parse_str(&out, false); !r) return std::unexpected(r.error());
  return out;
}

// Reads a scalar in order to name its value in the message; arrays and objects are only named, not
// consumed. A failure while reading the scalar is returned in place of the type error.
ReadError TextSource::invalid_type(std::string_view expected) {
  // At the end of the text b is 0, which falls to the default case and yields expected_value.
  const unsigned char b = i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : 0;
  std::string found;
  switch (b) {
    case 'n': {
      if (auto r = read_null(); !r) return r.error();
      found = "null";
      break;
    }
    case 't':
    case 'f': {
      auto r = read_bool();
      if (!r) return r.error();
      found = describe_bool(*r);
      break;
    }
    case '"': {
      auto r = read_string();
      if (!r) return r.error();
      found = describe_string(*r);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default: {
      if (b != '-' && !is_digit(b)) return peek_error(std::string(expected_value));
      auto r = read_number();
      if (!r) return r.error();
      found = describe(*r);
    }
  }
  return error(json::invalid_type(found, expected));
}

std::expected<TextSource::Frame, ReadError> TextSource::enter_array() {
  // depth_ starts at max_depth+1 = 128 and drops by one for each open array or object, so the
  // 128th nested opening reaches 0 and fails. The decrement is undone before returning, which
  // keeps the counter balanced. Precondition: the cursor stands on '['.
  if (--depth_ == 0) {
    ++depth_;
    return std::unexpected(peek_error(std::string(recursion_limit)));
  }
  ++i_;
  return Frame{};
}

// A closing ']' is reported as false without being consumed; leave_array consumes it. The first
// element takes no comma and each later one needs one, so "[1 2]" fails with expected_list_comma
// and "[1,]" with trailing_comma. f.index counts the elements granted.
std::expected<bool, ReadError> TextSource::next_element(Frame& f) {
  auto b = skip_ws();
  if (!b) return std::unexpected(peek_error(std::string(eof_list)));
  if (*b == ']') return false;
  if (*b == ',' && !f.first) {
    ++i_;
    b = skip_ws();
  } else if (f.first) {
    f.first = false;
  } else {
    return std::unexpected(peek_error(std::string(expected_list_comma)));
  }
  if (!b) return std::unexpected(peek_error(std::string(eof_value)));
  if (*b == ']') return std::unexpected(peek_error(std::string(trailing_comma)));
  ++f.index;
  return true;
}

// Normally the cursor stands on ']' after next_element returned false. When the decoder stopped
// with elements left, the comma is consumed and a ']' right after it is a trailing comma; anything
// else is trailing characters.
std::expected<void, ReadError> TextSource::end_seq() {
  auto b = skip_ws();
  if (!b) return std::unexpected(peek_error(std::string(eof_list)));
  if (*b == ']') {
    ++i_;
    return {};
  }
  if (*b == ',') {
    ++i_;
    auto b2 = skip_ws();
    if (b2 && *b2 == ']') return std::unexpected(peek_error(std::string(trailing_comma)));
  }
  return std::unexpected(peek_error(std::string(trailing_characters)));
}

std::expected<void, ReadError> TextSource::leave_array(Frame&) {
  // The depth is given back before the close is checked, so it is restored whether end_seq
  // succeeds or not.
  ++depth_;
  return end_seq();
}

std::expected<TextSource::Frame, ReadError> TextSource::enter_object() {
  if (--depth_ == 0) {
    ++depth_;
    return std::unexpected(peek_error(std::string(recursion_limit)));
  }
  ++i_;
  return Frame{};
}

// Follows the same comma rules as next_element, and the key must also be a string. The key is read
// in full, with escapes decoded and UTF-8 checked, before the caller asks for the colon.
std::expected<std::optional<std::string>, ReadError> TextSource::next_key(Frame& f) {
  auto b = skip_ws();
  if (!b) return std::unexpected(peek_error(std::string(eof_object)));
  if (*b == '}') return std::optional<std::string>{};
  if (*b == ',' && !f.first) {
    ++i_;
    b = skip_ws();
  } else if (f.first) {
    f.first = false;
  } else {
    return std::unexpected(peek_error(std::string(expected_object_comma)));
  }
  if (!b) return std::unexpected(peek_error(std::string(eof_value)));
  if (*b == '}') return std::unexpected(peek_error(std::string(trailing_comma)));
  if (*b != '"') return std::unexpected(peek_error(std::string(key_must_be_string)));
  ++f.index;
  auto key = read_string();
  if (!key) return std::unexpected(key.error());
  return std::optional<std::string>(std::move(*key));
}

std::expected<void, ReadError> TextSource::begin_value() {
  auto b = skip_ws();
  if (!b) return std::unexpected(peek_error(std::string(eof_object)));
  if (*b != ':') return std::unexpected(peek_error(std::string(expected_colon)));
  ++i_;
  return {};
}

std::expected<void, ReadError> TextSource::end_map() {
  auto b = skip_ws();
  if (!b) return std::unexpected(peek_error(std::string(eof_object)));
  if (*b == '}') {
    ++i_;
    return {};
  }
  // Unlike end_seq, a comma here is reported as a trailing comma without looking at what follows
  // it.
  if (*b == ',') return std::unexpected(peek_error(std::string(trailing_comma)));
  return std::unexpected(peek_error(std::string(trailing_characters)));
}

std::expected<void, ReadError> TextSource::leave_object(Frame&) {
  ++depth_;
  return end_map();
}

// Reads one value of any kind recursively. With build false the value is only validated: numbers
// and strings come back as null json, strings skip the surrogate checks, and arrays and objects
// are walked but not filled.
std::expected<nlohmann::json, ReadError> TextSource::any(bool build) {
  auto kind = peek();
  if (!kind) return std::unexpected(kind.error());
  switch (*kind) {
    case Kind::null: {
      if (auto r = read_null(); !r) return std::unexpected(r.error());
      return nlohmann::json(nullptr);
    }
    case Kind::boolean: {
      auto r = read_bool();
      if (!r) return std::unexpected(r.error());
      return nlohmann::json(*r);
    }
    case Kind::number: {
      auto r = read_number();
      if (!r) return std::unexpected(r.error());
      if (!build) return nlohmann::json();
      switch (r->tag) {
        case Number::unsigned_int: return nlohmann::json(r->u);
        case Number::signed_int: return nlohmann::json(r->i);
        case Number::floating: return nlohmann::json(r->f);
      }
      return nlohmann::json();
    }
    case Kind::string: {
      ++i_;
      if (!build) {
        if (auto r = parse_str(nullptr, true); !r) return std::unexpected(r.error());
        return nlohmann::json();
      }
      std::string s;
      if (auto r = parse_str(&s, false); !r) return std::unexpected(r.error());
      return nlohmann::json(std::move(s));
    }
    case Kind::array: {
      auto f = enter_array();
      if (!f) return std::unexpected(f.error());
      nlohmann::json out = build ? nlohmann::json::array() : nlohmann::json();
      for (;;) {
        auto more = next_element(*f);
        if (!more) {
          // Errors inside the loop leave before leave_array runs, so the depth taken by
          // enter_array is given back here by hand; each exit path restores it exactly once.
          ++depth_;
          return std::unexpected(more.error());
        }
        if (!*more) break;
        auto v = any(build);
        if (!v) {
          ++depth_;
          return std::unexpected(v.error());
        }
        if (build) out.push_back(std::move(*v));
      }
      if (auto r = leave_array(*f); !r) return std::unexpected(r.error());
      return out;
    }
    case Kind::object: {
      auto f = enter_object();
      if (!f) return std::unexpected(f.error());
      nlohmann::json out = build ? nlohmann::json::object() : nlohmann::json();
      for (;;) {
        auto key = next_key(*f);
        if (!key) {
          ++depth_;
          return std::unexpected(key.error());
        }
        if (!*key) break;
        auto colon = begin_value();
        if (!colon) {
          ++depth_;
          return std::unexpected(colon.error());
        }
        auto v = any(build);
        if (!v) {
          ++depth_;
          return std::unexpected(v.error());
        }
        // Assigning by key means that a key given twice keeps its last value.
        if (build) out[std::move(**key)] = std::move(*v);
      }
      if (auto r = leave_object(*f); !r) return std::unexpected(r.error());
      return out;
    }
  }
  return nlohmann::json();
}

std::expected<nlohmann::json, ReadError> TextSource::read_any() { return any(true); }

std::expected<void, ReadError> TextSource::skip() {
  auto r = any(false);
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<void, ReadError> TextSource::finish() {
  // skip_ws returns a byte whenever anything other than white space remains after the value.
  if (skip_ws()) return std::unexpected(peek_error(std::string(trailing_characters)));
  return {};
}

std::expected<nlohmann::json, ReadError> parse(std::string_view text) {
  TextSource src(text);
  auto v = src.read_any();
  if (!v) return v;
  if (auto r = src.finish(); !r) return std::unexpected(r.error());
  return v;
}

}  // namespace corvanelle::json
