// Plain text of an RTF document (a reader of RTF text, not a full RTF parser).
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace corvanelle::pdf {

// The text of `rtf` (UTF-8). Fails with "not an RTF document" when the text, after white space at its
// start, does not begin with "{\rtf". Paragraph marks (also a backslash before a line break) and table rows
// become line feeds, "\tab" and table cells a tab, "\~" a no-break space and "\_" a hyphen; font tables,
// colour tables, style sheets, document info, pictures, headers, footers, list tables and optional
// destinations are skipped; "\'hh" is read as Windows-1254; "\uN" gives its code point and skips the
// fallback characters that follow it ("\ucN", default 1).
std::expected<std::string, std::string> rtf_to_text(std::string_view rtf);

}  // namespace corvanelle::pdf
