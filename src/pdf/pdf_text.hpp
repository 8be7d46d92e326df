// Plain text of a PDF document held in memory.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace corvanelle::pdf {

// The text of every page in reading order (pages separated by a line feed when a page's text does not
// end in one), or a message for a damaged or encrypted file. Poppler's own diagnostics are silenced.
std::expected<std::string, std::string> extract_pdf_text(std::string_view bytes);

}  // namespace corvanelle::pdf
