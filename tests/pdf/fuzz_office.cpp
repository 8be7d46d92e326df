// Fuzz target: the DOCX / XLSX reader. An input whose first byte is odd is handed over as it is (the ZIP
// reader's side); otherwise its remaining bytes, split at zero bytes, become the XML parts of a DOCX or
// XLSX archive built here (the XML side), so that the fuzzer does not have to find a valid archive first.
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "pdf/office.hpp"
#include "pdf/text.hpp"

namespace {

std::string build_archive(std::string_view spec) {
  const bool docx = !spec.empty() && (spec[0] & 2) != 0;
  if (!spec.empty()) spec.remove_prefix(1);
  std::vector<std::string_view> parts;
  while (parts.size() < 4) {
    const auto cut = spec.find('\0');
    parts.push_back(spec.substr(0, cut));
    if (cut == std::string_view::npos) break;
    spec.remove_prefix(cut + 1);
  }
  static const char* const kDocxNames[] = {"word/document.xml", "word/styles.xml", "xl/x.xml", "docProps/core.xml"};
  static const char* const kXlsxNames[] = {"xl/sharedStrings.xml", "xl/worksheets/sheet1.xml", "xl/worksheets/sheet10.xml",
                                           "xl/worksheets/sheet2.xml"};
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_source_keep(buffer);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  std::string out;
  if (archive != nullptr) {
    for (std::size_t i = 0; i < parts.size(); ++i) {
      zip_source_t* data = zip_source_buffer(archive, parts[i].data(), parts[i].size(), 0);
      const zip_int64_t index = zip_file_add(archive, docx ? kDocxNames[i] : kXlsxNames[i], data, ZIP_FL_ENC_RAW);
      if (index >= 0) zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    }
    if (zip_close(archive) == 0) {
      zip_stat_t st;
      if (zip_source_stat(buffer, &st) == 0 && zip_source_open(buffer) == 0) {
        out.resize(static_cast<std::size_t>(st.size));
        const zip_int64_t n = zip_source_read(buffer, out.data(), out.size());
        out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        zip_source_close(buffer);
      }
    } else {
      zip_discard(archive);
    }
  }
  zip_source_free(buffer);
  zip_error_fini(&error);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string bytes = !input.empty() && (input[0] & 1) != 0 ? std::string(input.substr(1)) : build_archive(input);
  // Small caps: a bomb shows up as a refusal, and a long text as a stop, never as a memory blow-up (the
  // text then ends within one cell or one piece of XML past the limit).
  const corvanelle::pdf::OfficeLimits limits{1u << 20, 4u << 20, 256u << 10};
  const auto text = corvanelle::pdf::extract_office_text(bytes, limits);
  if (text && (!corvanelle::pdf::is_valid_utf8(*text) || text->size() > limits.max_total_bytes)) std::abort();
  return 0;
}
