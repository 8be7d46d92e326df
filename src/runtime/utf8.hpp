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

// The Unicode White_Space property (tab to carriage return, space, U+0085, no-break space, the ogham mark,
// the en quad to hair space, line and paragraph separators, narrow no-break space, medium mathematical space,
// ideographic space).
bool is_unicode_white_space(char32_t code_point);

// The text without Unicode white space at either end. Invalid sequences are not white space.
std::string_view trim_unicode_white_space(std::string_view text);

// The pieces between runs of Unicode white space, none empty.
std::vector<std::string> split_unicode_white_space(std::string_view text);

}  // namespace corvanelle::runtime
