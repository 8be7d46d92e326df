// Plain text of DOCX and XLSX documents held in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace corvanelle::pdf {

// Caps on what the archive may make us hold: a compression bomb fails instead of exhausting memory.
// Both the size an entry declares and the bytes it really inflates to are checked.
struct OfficeLimits {
  std::size_t max_entry_bytes = 256u << 20;   // one XML part
  std::size_t max_total_bytes = 1024u << 20;  // all parts read from one document
  // Reading stops once the text is longer than this: the caller has no use for more.
  std::size_t max_text_bytes = SIZE_MAX;
};

// The text of a DOCX or XLSX document given as the bytes of its ZIP archive, or a message such as
// "that archive is not a document we can read" or "no worksheets inside the file".
std::expected<std::string, std::string> extract_office_text(std::string_view bytes, const OfficeLimits& limits = {});

}  // namespace corvanelle::pdf
