// Documents made by the tests themselves: a small PDF writer with the Turkish letters mapped, and ZIP
// archives (DOCX / XLSX) written with libzip in memory.
#pragma once

#include <zip.h>

#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanelle::pdf::fixtures {

// ---- PDF ------------------------------------------------------------------------------------------

// Code of one UTF-8 character in the font's encoding (WinAnsi with the six Turkish letters that it lacks
// placed at 128..133), or -1.
inline int pdf_code(char32_t c) {
  // The six letters match the order of the `/Differences` array in `make_pdf`, starting at 128.
  switch (c) {
    case U'Ğ': return 128;
    case U'ğ': return 129;
    case U'İ': return 130;
    case U'ı': return 131;
    case U'Ş': return 132;
    case U'ş': return 133;
    default: break;
  }
  // Printable ASCII keeps its own code point.
  if (c >= 0x20 && c < 0x7F) return static_cast<int>(c);
  // 0x80..0xBF is left out, so those characters throw in `pdf_string`.
  if (c >= 0xC0 && c <= 0xFF) return static_cast<int>(c);  // Ç, Ö, Ü, ç, ö, ü and the other Latin-1 letters
  return -1;
}

inline std::u32string utf32(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The length comes from the lead byte only, with no validation. For example, `Ş` is C5 9E: the
    // length is 2 and the value is (0x05 << 6) | 0x1E = 0x15E.
    int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    // Stops at the end of the input, so a truncated sequence keeps only the bytes present. `i`
    // then passes the size and the loop ends.
    for (int k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += static_cast<std::size_t>(len);
  }
  return out;
}

// Builds a PDF literal string. Parentheses and backslash are escaped, and codes of 128 and above
// become three-digit octal escapes; for example, `Ş` has code 132 and is written `\204`.
inline std::string pdf_string(std::string_view line) {
  std::string out = "(";
  for (const char32_t c : utf32(line)) {
    const int code = pdf_code(c);
    if (code < 0) throw std::invalid_argument("character without a code in the test font");
    if (code == '(' || code == ')' || code == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(code));
    } else if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\%03o", code);
      out += buf;
    }
  }
  return out + ")";
}

// One page per element; each page's text is split into lines at '\n'.
inline std::string make_pdf(const std::vector<std::string>& pages) {
  // Object numbers are fixed: 1 is the catalog, 2 the page tree, 3 the font and 4 the encoding.
  // Page `p` is object 5+2p and its content stream is 6+2p, which the kids list and the
  // `/Contents` reference rely on.
  std::vector<std::string> objects;  // object i+1
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  const std::size_t first_page = 5;
  for (std::size_t p = 0; p < pages.size(); ++p) kids += std::to_string(first_page + 2 * p) + " 0 R ";
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding 4 0 R >>");
  objects.push_back(
      "<< /Type /Encoding /BaseEncoding /WinAnsiEncoding /Differences [128 /Gbreve /gbreve /Idotaccent /dotlessi "
      "/Scedilla /scedilla] >>");
  for (std::size_t p = 0; p < pages.size(); ++p) {
    std::string content;
    // An empty page gets an empty content stream with no text block.
    if (!pages[p].empty()) {
      // Font F1 at 12 points with a 14-point leading, starting at (72, 720).
      content = "BT /F1 12 Tf 14 TL 72 720 Td\n";
      std::size_t start = 0;
      for (;;) {
        const std::size_t nl = pages[p].find('\n', start);
        // When `nl` is npos, `substr` clamps to the end, so the last line is taken whole. `T*`
        // moves down by the leading after each line.
        content += pdf_string(std::string_view(pages[p]).substr(start, nl - start)) + " Tj T*\n";
        if (nl == std::string::npos) break;
        start = nl + 1;
      }
      content += "ET\n";
    }
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
                      "/Contents " + std::to_string(first_page + 2 * p + 1) + " 0 R >>");
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream");
  }
  // The second comment line holds bytes of 128 and above, which marks the file as binary.
  std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // The byte offset of each object is recorded before it is written, for the cross-reference
    // table.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  // Entry 0 is the head of the free list, so the count is the number of objects plus one.
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (const std::size_t off : offsets) {
    char line[32];
    // Each entry is exactly 20 bytes: a ten-digit offset, a five-digit generation, `n`, a space
    // and a newline.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// ---- ZIP ------------------------------------------------------------------------------------------

struct Entry {
  std::string name;
  std::string data;
  // When false, the entry is deflated.
  bool stored = false;  // else deflated
};

// Builds the archive in a growable in-memory source and then copies out the finished bytes.
// `zip_source_keep` adds a reference so the buffer outlives `zip_close`, which writes the archive
// into it; `zip_source_free` at the end drops that reference.
inline std::string make_zip(const std::vector<Entry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_source_keep(buffer);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("zip_open_from_source");
  for (const Entry& e : entries) {
    // With freep 0, libzip neither copies nor frees `e.data`, which must stay alive until
    // `zip_close`; `entries` does.
    zip_source_t* data = zip_source_buffer(archive, e.data.data(), e.data.size(), 0);
    // `ZIP_FL_ENC_RAW` stores the name bytes as given.
    const zip_int64_t index = zip_file_add(archive, e.name.c_str(), data, ZIP_FL_ENC_RAW);
    if (index < 0) throw std::runtime_error("zip_file_add");
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), e.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close");
  std::string out;
  zip_stat_t st;
  zip_source_stat(buffer, &st);
  // Sized from the stat of the written archive, then read whole in one call.
  out.resize(static_cast<std::size_t>(st.size));
  zip_source_open(buffer);
  zip_source_read(buffer, out.data(), out.size());
  zip_source_close(buffer);
  zip_source_free(buffer);
  zip_error_fini(&error);
  return out;
}

inline std::string docx(std::string_view body_xml) {
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" +
      std::string(body_xml) + "</w:body></w:document>";
  // A minimal DOCX: a placeholder content-types part and the document body.
  return make_zip({{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", xml}});
}

inline std::string sheet_xml(std::string_view rows) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
         "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>" +
         std::string(rows) + "</sheetData></worksheet>";
}

inline std::string shared_strings_xml(const std::vector<std::string>& items) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">";
  // The items are inserted without escaping, so the caller must pass text that is already valid
  // XML.
  for (const auto& s : items) xml += "<si><t>" + s + "</t></si>";
  return xml + "</sst>";
}

}  // namespace corvanelle::pdf::fixtures
