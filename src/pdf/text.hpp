// Byte-to-text helpers of the document-text worker and its parent.
#pragma once

#include <string>
#include <string_view>

#include "runtime/utf8.hpp"

namespace corvanelle::pdf {

// Appends one character per byte of `bytes` to `out` (as UTF-8), reading them as the Windows-1254
// (Turkish) code page. The seven positions the code page leaves undefined give the code point with the
// same number.
void decode_windows_1254(std::string_view bytes, std::string& out);

// UTF-8 validation, lossy decoding (U+FFFD per maximal invalid subpart) and encoding are the runtime's.
using runtime::append_utf8;
using runtime::is_valid_utf8;
using runtime::utf8_lossy;

// The bytes as UTF-8 when they are valid UTF-8, else read through Windows-1254.
std::string utf8_or_windows_1254(std::string_view bytes);


}  // namespace corvanelle::pdf
