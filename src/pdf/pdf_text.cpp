/*
 * Runs a PDF held in memory through Poppler's C++ interface and returns its text as UTF-8. Input
 * larger than INT_MAX bytes, a document that cannot be loaded and a locked document each give an
 * error message. Otherwise the text of each page is appended in page order.
 */
#include "pdf/pdf_text.hpp"

#include <climits>
#include <memory>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

namespace corvanelle::pdf {
namespace {

void ignore_poppler_message(const std::string&, void*) {}

}  // namespace

std::expected<std::string, std::string> extract_pdf_text(std::string_view bytes) {
  // This installs a process-wide Poppler handler that does nothing, so the library's diagnostics
  // never reach the worker's output streams.
  poppler::set_debug_error_function(&ignore_poppler_message, nullptr);
  // load_from_raw_data takes its length as an int, so a larger size would not survive the cast.
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected(std::string("the PDF is too large"));
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!doc) return std::unexpected(std::string("the PDF could not be opened (it is damaged or encrypted)"));
  if (doc->is_locked()) return std::unexpected(std::string("the PDF is protected by a password"));

  std::string out;
  const int pages = doc->pages();
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    // A page Poppler cannot create adds nothing to the text.
    if (!page) continue;
    const poppler::byte_array utf8 = page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
    // Pages "abc" and "def" give "abc\ndef", while "abc\n" and "def" give "abc\ndef" with no blank
    // line. Nothing is added before the first text or for an empty page.
    if (!out.empty() && out.back() != '\n' && !utf8.empty()) out.push_back('\n');
    out.append(utf8.data(), utf8.size());
  }
  return out;
}

}  // namespace corvanelle::pdf
