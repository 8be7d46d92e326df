/*
 * Answers Unicode property and case questions from the generated tables using binary searches over
 * sorted ranges and mappings. Lower-casing of whole strings takes an ASCII fast path per byte,
 * uses multi-character mappings where the table has them, and copies invalid UTF-8 through
 * unchanged. The file also builds regex character-class bodies for word characters and white
 * space, once each, on first use.
 */
#include "unicode/unicode.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "unicode/tables.hpp"

namespace corvanelle::unicode {
namespace {

using namespace tables;

bool in_ranges(const CodeRange* table, std::size_t n, char32_t c) {
  const CodeRange* end = table + n;
  // upper_bound finds the first range starting after c, so only the range before it can hold c.
  // With [0x41,0x5A] and [0x61,0x7A], c = 0x60 steps back to the first range and fails 0x60 ≤
  // 0x5A.
  const CodeRange* it = std::upper_bound(table, end, c, [](char32_t v, const CodeRange& r) { return v < r.first; });
  if (it == table) return false;
  --it;
  return c <= it->last;
}

template <class Mapping>
const Mapping* find_mapping(const Mapping* table, std::size_t n, char32_t c) {
  const Mapping* end = table + n;
  // lower_bound reaches the first entry not below c; it counts only if its `from` equals c
  // exactly.
  const Mapping* it = std::lower_bound(table, end, c, [](const Mapping& m, char32_t v) { return m.from < v; });
  return (it != end && it->from == c) ? it : nullptr;
}

}  // namespace

namespace detail {

bool beyond_flat(Flag property, char32_t c) {
  // Exactly one flag is tested per call; a value with several bits set matches no case and answers
  // false.
  switch (property) {
    case kAlphabeticFlag: return in_ranges(kAlphabetic, kAlphabetic_size, c);
    case kNumericFlag: return in_ranges(kNumeric, kNumeric_size, c);
    case kWordFlag: return in_ranges(kWord, kWord_size, c);
    case kUppercaseLetterFlag: return in_ranges(kUppercaseLetter, kUppercaseLetter_size, c);
  }
  return false;
}

char32_t to_lower_beyond_flat(char32_t c) {
  const CaseMapping* m = find_mapping(kLowercase, kLowercase_size, c);
  return m ? m->to : c;
}

}  // namespace detail

char32_t to_upper_first(char32_t c) {
  const CaseMapping* m = find_mapping(kUppercaseFirst, kUppercaseFirst_size, c);
  return m ? m->to : c;
}

void append_lower_full(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
    return;
  }
  // A character with a multi-character mapping appends all `length` characters; any other
  // character gets its single-character mapping from to_lower.
  if (const FullMapping* m = find_mapping(kLowercaseFull, kLowercaseFull_size, c)) {
    for (std::size_t i = 0; i < m->length; ++i) runtime::append_utf8(out, m->to[i]);
    return;
  }
  runtime::append_utf8(out, to_lower(c));
}

std::string to_lower_full(std::string_view utf8) {
  std::string out;
  // Reserved at the input size; full mappings can make the output longer.
  out.reserve(utf8.size());
  for (std::size_t pos = 0; pos < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[pos]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b));
      ++pos;
      continue;
    }
    const runtime::Utf8Decoded d = runtime::decode_utf8_at(utf8, pos);
    if (d.valid) {
      append_lower_full(out, d.code_point);
    } else {
      // An invalid sequence is copied byte for byte, and the position advances by the decoder's
      // length.
      out.append(utf8.substr(pos, d.length));
    }
    pos += d.length;
  }
  return out;
}

bool is_all_white_space(std::string_view utf8) {
  for (std::size_t i = 0; i < utf8.size();) {
    const runtime::Utf8Decoded d = runtime::decode_utf8_at(utf8, i);
    // An empty string answers true; any invalid byte answers false.
    if (!d.valid || !is_white_space(d.code_point)) return false;
    i += d.length;
  }
  return true;
}

runtime::Utf8Decoded decode_before(std::string_view s, std::size_t pos) {
  // Expects pos of at least 1 and decodes the character that ends at pos. If the character found
  // from the boundary does not end exactly at pos, the result is the replacement character, one
  // byte long, not valid.
  const std::size_t start = runtime::floor_char_boundary(s, pos - 1);
  const runtime::Utf8Decoded d = runtime::decode_utf8_at(s, start);
  if (start + d.length != pos) return {runtime::replacement_character, 1, false};
  return d;
}

const std::string& word_class_items() {
  static const std::string items = std::string("\\p{L}\\p{M}\\p{Nd}\\p{Pc}\\p{Nl}") + kWordClassExtra;
  return items;
}

const std::string& white_space_class_items() {
  static const std::string items = [] {
    std::string out;
    // Each code point becomes an uppercase hex escape without leading zeros. A range 0x9–0xD
    // becomes "\x{9}-\x{D}", and a single 0x20 becomes "\x{20}".
    auto item = [&](char32_t c) { out += "\\x{" + fmt::format("{:X}", static_cast<std::uint32_t>(c)) + "}"; };
    for (const auto& r : runtime::unicode_white_space_ranges) {
      item(r.first);
      if (r.last == r.first) continue;
      out += "-";
      item(r.last);
    }
    return out;
  }();
  return items;
}

}  // namespace corvanelle::unicode
