// The strict JSON reader: RFC 8259 text (UTF-8 checked, no comments, no trailing content, nesting limited),
// with the error texts and positions the front end already knows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvanelle::json {

// One failure of reading or decoding. `line` is 1-based; 0 means the error has no position (decoded from a
// value, not from text). `column` counts the bytes read on that line when the error was found.
struct ReadError {
  std::string message;
  std::size_t line = 0, column = 0;
  std::string to_string() const;
  bool operator==(const ReadError&) const = default;
};

// Parses one JSON text into a value. Objects keep their members in ascending byte order of the keys; a key
// given twice keeps its last value. Positive integers become unsigned, negative ones signed, every other
// number (fraction, exponent, out of the 64-bit ranges, "-0") a double.
std::expected<nlohmann::json, ReadError> parse(std::string_view text);

// Most nested arrays and objects a text may hold.
inline constexpr int max_depth = 127;

// ---- Building blocks of the decoders (json/decode.hpp) ---------------------------------------------------------

enum class Kind { null, boolean, number, string, array, object };

struct Number {
  enum Tag { unsigned_int, signed_int, floating } tag = unsigned_int;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// A cursor over JSON text that decoders pull tokens from, as they need them.
class TextSource {
 public:
  explicit TextSource(std::string_view text) : s_(text) {}

  // Errors and positions.
  ReadError error_at(std::size_t index, std::string message) const;
  ReadError error(std::string message) const { return error_at(i_, std::move(message)); }
  ReadError peek_error(std::string message) const {
    return error_at(i_ + 1 < s_.size() ? i_ + 1 : s_.size(), std::move(message));
  }
  // Gives an error without a position the current one.
  ReadError fix(ReadError e) const {
    if (e.line == 0) return error(std::move(e.message));
    return e;
  }

  // The next value's kind, after white space; an end of text or a byte that starts no value fails.
  std::expected<Kind, ReadError> peek();
  std::expected<void, ReadError> read_null();
  std::expected<bool, ReadError> read_bool();
  std::expected<Number, ReadError> read_number();
  std::expected<std::string, ReadError> read_string();
  // "invalid type: <the next value>, expected <expected>"; a scalar is read first, so the position follows it.
  ReadError invalid_type(std::string_view expected);
  std::expected<nlohmann::json, ReadError> read_any();
  std::expected<void, ReadError> skip();
  std::optional<std::size_t> object_size() const { return std::nullopt; }

  struct Frame {
    bool first = true;
    std::size_t index = 0;
  };
  std::expected<Frame, ReadError> enter_array();
  // True when an element follows (the cursor stands on it).
  std::expected<bool, ReadError> next_element(Frame& f);
  // Ends the array; further elements are "trailing characters". Always restores the depth.
  std::expected<void, ReadError> leave_array(Frame& f);
  std::expected<Frame, ReadError> enter_object();
  // The next member's key, or nullopt at the end of the object. The value is read after begin_value().
  std::expected<std::optional<std::string>, ReadError> next_key(Frame& f);
  std::expected<void, ReadError> begin_value();
  std::expected<void, ReadError> leave_object(Frame& f);
  // Only white space may follow the value.
  std::expected<void, ReadError> finish();

  std::size_t offset() const { return i_; }

 private:
  std::optional<unsigned char> skip_ws();
  std::expected<void, ReadError> parse_ident(std::string_view rest);
  std::expected<void, ReadError> parse_str(std::string* out, bool ignore);
  std::expected<void, ReadError> parse_escape(std::string* out, bool ignore);
  std::expected<std::uint16_t, ReadError> hex4();
  std::expected<Number, ReadError> parse_number(bool positive);
  std::expected<void, ReadError> end_seq();
  std::expected<void, ReadError> end_map();
  std::expected<nlohmann::json, ReadError> any(bool build);

  std::string_view s_;
  std::size_t i_ = 0;
  int depth_ = max_depth + 1;
};

}  // namespace corvanelle::json
