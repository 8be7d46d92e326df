/*
 * Builds the pieces that recogniser patterns are made from: Unicode word and non-word classes,
 * edge guards, escaped literals and Turkish any-case spellings. It also compiles finished
 * patterns. The class and guard strings are function-local statics, built on first call and shared
 * afterwards, and each guard reuses the non-word class.
 */
#include "masking/regex.hpp"

#include <cstdio>
#include <cstdlib>

#include "masking/kinds.hpp"
#include "unicode/unicode.hpp"

namespace corvanelle::masking {

const std::string& word_class_items() { return unicode::word_class_items(); }

const std::string& word_class() {
  static const std::string c = "[" + word_class_items() + "]";
  return c;
}

const std::string& non_word_class() {
  static const std::string c = "[^" + word_class_items() + "]";
  return c;
}

const std::string& lead_guard() {
  static const std::string g = "(?:^|" + non_word_class() + ")";
  return g;
}

const std::string& trail_guard() {
  static const std::string g = "(?:$|" + non_word_class() + ")";
  return g;
}

// Only single-byte characters are rewritten. Control bytes and DEL become \xHH, and other ASCII
// outside letters, digits, space and underscore gets a backslash. A multi-byte UTF-8 character is
// returned as it stands.
std::string escape_literal(std::string_view ch) {
  if (ch.size() == 1) {
    unsigned char c = static_cast<unsigned char>(ch[0]);
    bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ' ' || c == '_';
    if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      return buf;
    }
    if (!plain) return std::string("\\") + static_cast<char>(c);
  }
  return std::string(ch);
}

std::string case_insensitive_word(std::string_view word) {
  std::string out;
  std::size_t pos = 0;
  while (pos < word.size()) {
    const runtime::Utf8Decoded d = runtime::decode_utf8_at(word, pos);
    const char32_t c = d.code_point;
    const std::string_view ch = word.substr(pos, d.length);
    pos += d.length;
    std::string upper;
    if (c == U'\u0131') {
      upper = "I";
    } else if (c == U'i') {
      upper = "İ";
    } else {
      runtime::append_utf8(upper, unicode::to_upper_first(c));
    }
    std::string lower = turkish_lowercase(ch);
    // A bracket pair is written only when lowering gives one character that differs from the upper
    // form. A full stop lowers to itself, so it stays the literal "\.".
    const bool one_char = !lower.empty() && runtime::decode_utf8_at(lower, 0).length == lower.size();
    if (one_char && lower.compare(0, upper.size(), upper) != 0) {
      out += "[" + escape_literal(upper) + escape_literal(lower) + "]";
    } else {
      out += escape_literal(ch);
    }
  }
  return out;
}

std::unique_ptr<const re2::RE2> compile_pattern(const std::string& pattern) {
  re2::RE2::Options options;
  options.set_max_mem(int64_t{64} << 20);
  options.set_log_errors(false);
  auto re = std::make_unique<const re2::RE2>(pattern, options);
  // Engine logging is off, so the error is printed here before the process aborts.
  if (!re->ok()) {
    std::fprintf(stderr, "masking: recogniser pattern does not compile: %s\n", re->error().c_str());
    std::abort();
  }
  return re;
}

}  // namespace corvanelle::masking
