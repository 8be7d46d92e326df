// Unicode character properties and case mappings, from the tables generated out of the Unicode Character
// Database (tables.cpp, tools/unicode_gen), for the modules that read text by character: masking's
// recognisers and folding, white-space trimming, name comparison. UTF-8 itself is the runtime's
// (runtime/utf8.hpp); this module adds what needs the tables. All data is read-only; every function is
// thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "runtime/utf8.hpp"
#include "unicode/tables.hpp"

namespace corvanelle::unicode {

namespace detail {
// Beyond the flat tables: a search of the range tables.
bool beyond_flat(tables::Flag property, char32_t c);
char32_t to_lower_beyond_flat(char32_t c);
inline bool has(tables::Flag property, char32_t c) {
  return c < tables::kFlatLimit ? (tables::kFlatFlags[c] & property) != 0 : beyond_flat(property, c);
}
}  // namespace detail

// Characters below U+0800 (ASCII, Latin, Greek, Cyrillic, ...) are answered inline from flat tables.
inline bool is_alphabetic(char32_t c) { return detail::has(tables::kAlphabeticFlag, c); }  // Alphabetic
inline bool is_numeric(char32_t c) { return detail::has(tables::kNumericFlag, c); }        // Nd, Nl, No
inline bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }
inline bool is_white_space(char32_t c) { return runtime::is_unicode_white_space(c); }  // White_Space
// Alphabetic, marks, Nd, Pc, Join_Control: a regular-expression word character.
inline bool is_word(char32_t c) { return detail::has(tables::kWordFlag, c); }
inline bool is_uppercase_letter(char32_t c) { return detail::has(tables::kUppercaseLetterFlag, c); }  // Lu

// The simple lower-case mapping of a character; itself when it has none.
inline char32_t to_lower(char32_t c) {
  return c < tables::kFlatLimit ? tables::kFlatLower[c] : detail::to_lower_beyond_flat(c);
}
// The first character of the full upper-case mapping; itself when it has none.
char32_t to_upper_first(char32_t c);

// Appends the full lower-case mapping of `c` (one to three characters): the unconditional mappings of
// SpecialCasing.txt ("İ" → "i̇"), else the simple mapping. Mappings that depend on language or context
// are not applied, so "Σ" is always "σ" (never the final "ς").
void append_lower_full(std::string& out, char32_t c);
// `utf8` with every character replaced by its full lower-case mapping. Bytes that are not UTF-8 are kept
// as they are.
std::string to_lower_full(std::string_view utf8);

// True when every character of `utf8` is White_Space (also for the empty text); false for bytes that are
// not UTF-8.
bool is_all_white_space(std::string_view utf8);

// The character that ends just before byte `pos` of valid UTF-8 (0 < pos <= s.size()). Where the bytes
// before `pos` do not end a whole character: {U+FFFD, 1, false}.
runtime::Utf8Decoded decode_before(std::string_view s, std::size_t pos);

// Regular-expression class items (to be put inside [...]) of the word characters (is_word: Unicode
// categories plus the few code points outside them) and of White_Space (code-point ranges).
const std::string& word_class_items();
const std::string& white_space_class_items();

}  // namespace corvanelle::unicode
