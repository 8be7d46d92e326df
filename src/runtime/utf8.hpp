// UTF-8 checks and lossy decoding over byte strings.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvanelle::runtime {

inline constexpr char32_t replacement_character = U'\uFFFD';

bool is_valid_utf8(std::string_view bytes);

// One decoding step at an offset.
struct Utf8Decoded {
  char32_t code_point;  // U+FFFD when not valid
  std::size_t length;   // bytes consumed: the character, or the maximal invalid subpart (at least 1)
  bool valid;
};

// Decodes the character that starts at `offset` (< bytes.size()). An invalid sequence is reported with
// the length of its maximal subpart: the longest prefix that could still have begun a valid character,
// or one byte. At or past the end: {U+FFFD, 0, false}.
Utf8Decoded decode_utf8_at(std::string_view bytes, std::size_t offset);

// Valid text unchanged; every maximal invalid subpart replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of `code_point`; a surrogate or a value above U+10FFFF appends U+FFFD.
void append_utf8(std::string& out, char32_t code_point);

// True at 0, at the end, and before any byte that is not a continuation byte (10xxxxxx); false past the end.
bool is_char_boundary(std::string_view bytes, std::size_t index);

// The largest boundary not above `index` (the end when index is past it).
std::size_t floor_char_boundary(std::string_view bytes, std::size_t index);

// The characters of the Unicode White_Space property (PropList.txt), in ascending order: tab to carriage
// return, space, U+0085, no-break space, the ogham mark, the en quad to hair space, line and paragraph
// separators, narrow no-break space, medium mathematical space, ideographic space. The one list of the
// program: the Unicode module answers from it, and its generator checks it against the Unicode data.
struct CodePointRange {
  char32_t first;
  char32_t last;
};
inline constexpr CodePointRange unicode_white_space_ranges[] = {
    {0x09, 0x0D}, {0x20, 0x20},     {0x85, 0x85},     {0xA0, 0xA0},     {0x1680, 0x1680},
    {0x2000, 0x200A}, {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000},
};

// True for a character of the list above.
inline bool is_unicode_white_space(char32_t code_point) {
  if (code_point > 0x20 && code_point < 0x85) return false;  // the printable ASCII characters, at once
  for (const auto& r : unicode_white_space_ranges) {
    if (code_point < r.first) return false;
    if (code_point <= r.last) return true;
  }
  return false;
}

// The text without Unicode white space at either end. Invalid sequences are not white space.
std::string_view trim_unicode_white_space(std::string_view text);

// The pieces between runs of Unicode white space, none empty.
std::vector<std::string> split_unicode_white_space(std::string_view text);

}  // namespace corvanelle::runtime
