// Unicode character properties the masking recognisers need, from the generated tables in
// unicode_tables.cpp (tools/unicode_gen), plus small UTF-8 helpers. All read-only data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvanelle::masking::unicode {

struct CodeRange {
  char32_t first;
  char32_t last;
};
struct CaseMapping {
  char32_t from;
  char32_t to;
};

extern const CodeRange kAlphabetic[];
extern const std::size_t kAlphabetic_size;
extern const CodeRange kNumeric[];  // general categories Nd, Nl, No
extern const std::size_t kNumeric_size;
extern const CodeRange kWhiteSpace[];
extern const std::size_t kWhiteSpace_size;
extern const CodeRange kWord[];  // Alphabetic, M*, Nd, Pc, Join_Control
extern const std::size_t kWord_size;
extern const CaseMapping kLowercase[];  // simple lower-case mapping, sorted by code point
extern const std::size_t kLowercase_size;
extern const CaseMapping kUppercaseFirst[];  // first character of the full upper-case mapping
extern const std::size_t kUppercaseFirst_size;
extern const char kWordClassExtra[];

bool is_alphabetic(char32_t c);
bool is_numeric(char32_t c);
bool is_alphanumeric(char32_t c);
bool is_white_space(char32_t c);
bool is_word(char32_t c);
char32_t to_lower(char32_t c);        // simple mapping; itself when it has none
char32_t to_upper_first(char32_t c);  // first character of the full mapping; itself when it has none

// Decodes the character starting at byte `pos` (which must be < s.size()); `len` receives its byte
// length. Invalid bytes decode as U+FFFD of length 1.
char32_t decode_at(std::string_view s, std::size_t pos, std::size_t& len);
// The character ending just before byte `pos` (pos > 0); `len` receives its byte length.
char32_t decode_before(std::string_view s, std::size_t pos, std::size_t& len);
void append_utf8(std::string& out, char32_t c);
bool is_char_boundary(std::string_view s, std::size_t pos);

// Regular-expression class items of a Unicode word character (to be put inside [...]).
const std::string& word_class_items();

}  // namespace corvanelle::masking::unicode
