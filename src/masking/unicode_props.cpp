/*
 * Answers Unicode property and case-mapping queries by binary search over the sorted generated
 * tables, and decodes and encodes UTF-8 one character at a time. Property checks share in_ranges
 * and case mappings share mapped. decode_before walks back to a lead byte and reuses decode_at, so
 * both report malformed input as U+FFFD of byte length 1.
 */
#include <algorithm>

#include "masking/unicode_tables.hpp"

namespace corvanelle::masking::unicode {
namespace {

bool in_ranges(const CodeRange* table, std::size_t n, char32_t c) {
  const CodeRange* end = table + n;
  // Takes the first range starting after c and checks the one before it. With ranges
  // {0x41,0x5A},{0x61,0x7A}, c=0x62 passes the second range, while c=0x5F fails against the first
  // because 0x5F > 0x5A. The table must be sorted by first.
  const CodeRange* it = std::upper_bound(table, end, c, [](char32_t v, const CodeRange& r) { return v < r.first; });
  if (it == table) return false;
  --it;
  return c <= it->last;
}

char32_t mapped(const CaseMapping* table, std::size_t n, char32_t c) {
  const CaseMapping* end = table + n;
  const CaseMapping* it = std::lower_bound(table, end, c, [](const CaseMapping& m, char32_t v) { return m.from < v; });
  // Only an exact match on from maps; every other code point maps to itself.
  return (it != end && it->from == c) ? it->to : c;
}

}  // namespace

bool is_alphabetic(char32_t c) { return in_ranges(kAlphabetic, kAlphabetic_size, c); }
bool is_numeric(char32_t c) { return in_ranges(kNumeric, kNumeric_size, c); }
bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }
bool is_white_space(char32_t c) { return in_ranges(kWhiteSpace, kWhiteSpace_size, c); }
bool is_word(char32_t c) { return in_ranges(kWord, kWord_size, c); }
char32_t to_lower(char32_t c) { return mapped(kLowercase, kLowercase_size, c); }
char32_t to_upper_first(char32_t c) { return mapped(kUppercaseFirst, kUppercaseFirst_size, c); }

char32_t decode_at(std::string_view s, std::size_t pos, std::size_t& len) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(pos);
  // This is set before any check, so each early U+FFFD return reports one byte; only a complete
  // valid sequence overrides it.
  len = 1;
  if (c0 < 0x80) return c0;
  std::size_t need = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((c0 & 0xE0) == 0xC0) { need = 1; cp = c0 & 0x1F; min = 0x80; }
  else if ((c0 & 0xF0) == 0xE0) { need = 2; cp = c0 & 0x0F; min = 0x800; }
  else if ((c0 & 0xF8) == 0xF0) { need = 3; cp = c0 & 0x07; min = 0x10000; }
  else return 0xFFFD;
  if (pos + need >= s.size()) return 0xFFFD;
  for (std::size_t i = 1; i <= need; ++i) {
    unsigned char ci = b(pos + i);
    if ((ci & 0xC0) != 0x80) return 0xFFFD;
    // For example, C3 A7 gives cp = (0x03 << 6) | 0x27 = 0xE7.
    cp = (cp << 6) | (ci & 0x3F);
  }
  // This rejects overlong forms (C0 80 decodes to 0, below min 0x80), values above U+10FFFF and
  // surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  len = need + 1;
  return cp;
}

char32_t decode_before(std::string_view s, std::size_t pos, std::size_t& len) {
  std::size_t start = pos - 1;
  std::size_t steps = 0;
  // The walk stops after at most three continuation bytes, the most a sequence holds, and never
  // goes before byte 0.
  while (start > 0 && steps < 3 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
    --start;
    ++steps;
  }
  std::size_t l = 0;
  char32_t c = decode_at(s, start, l);
  // If the sequence found does not end exactly at pos, the result is U+FFFD of length 1, so the
  // caller steps back a single byte.
  if (start + l != pos) {
    len = 1;
    return 0xFFFD;
  }
  len = l;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_char_boundary(std::string_view s, std::size_t pos) {
  // Both 0 and s.size() count as boundaries; a position past the end does not.
  if (pos == 0 || pos >= s.size()) return pos <= s.size();
  return (static_cast<unsigned char>(s[pos]) & 0xC0) != 0x80;
}

const std::string& word_class_items() {
  // This is built on the first call and kept; C++ initialises the static once even under
  // concurrent first calls.
  static const std::string items = std::string("\\p{L}\\p{M}\\p{Nd}\\p{Pc}\\p{Nl}") + kWordClassExtra;
  return items;
}

}  // namespace corvanelle::masking::unicode
