// Byte-to-text helpers of the document-text worker and its parent.
#pragma once

#include <string>
#include <string_view>

namespace corvanelle::pdf {

// Appends one character per byte of `bytes` to `out` (as UTF-8), reading them as the Windows-1254
// (Turkish) code page. The seven positions the code page leaves undefined give the code point with the
// same number.
void decode_windows_1254(std::string_view bytes, std::string& out);

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlong forms, nothing past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 when they are valid UTF-8, else read through Windows-1254.
std::string utf8_or_windows_1254(std::string_view bytes);

// The bytes as UTF-8, each maximal invalid subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of `code_point` (U+FFFD for a surrogate or a value past U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

}  // namespace corvanelle::pdf
