/*
 * Runs the worker mode. The worker reads at most one byte more than kMaxDocumentBytes from a
 * descriptor, picks a reader from the leading bytes and writes the text to the output descriptor.
 * Any failure goes to the error descriptor as a single line, and each outcome has its own exit
 * code. Readers are tried in a fixed order: PDF, ZIP, RTF, then plain text.
 */
#include "pdf/worker.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "pdf/office.hpp"
#include "pdf/pdf_text.hpp"
#include "pdf/rtf.hpp"
#include "pdf/text.hpp"

namespace corvanelle::pdf {
namespace {

// Only this many leading bytes are searched for a NUL. A NUL further on does not stop the document
// from being read as plain text.
constexpr std::size_t kPlainTextProbe = 8192;

// Partial writes are continued and EINTR is retried. Any other error, or a write of zero bytes,
// gives false.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A failed diagnostic is ignored because there is no other channel left to report it on.
void diagnostic(int fd, const std::string& line) { (void)write_all(fd, line); }

}  // namespace

std::expected<std::string, std::string> extract_document(std::string_view bytes) {
  const auto unrecognised = [] { return std::unexpected(std::string("unrecognised document format")); };
  if (bytes.empty()) return unrecognised();
  if (bytes.starts_with("%PDF")) return extract_pdf_text(bytes);
  if (bytes.starts_with("PK\x03\x04")) {
    // More text than masking takes is of no use: the parent refuses it whatever follows.
    OfficeLimits limits;
    limits.max_text_bytes = kMaxTextBytes;
    return extract_office_text(bytes, limits);
  }
  // The check needs "{\rtf" at the very first byte. An RTF document with white space in front of
  // it therefore falls through to the plain-text test.
  if (bytes.starts_with("{\\rtf")) return rtf_to_text(utf8_or_windows_1254(bytes));
  const std::string_view probe = bytes.substr(0, std::min(bytes.size(), kPlainTextProbe));
  // Text without a NUL in its first 8192 bytes is returned as UTF-8, or read as Windows-1254 when
  // it is not valid UTF-8.
  if (probe.find('\0') == std::string_view::npos) return utf8_or_windows_1254(bytes);
  return unrecognised();
}

int run_extract_worker(int in_fd, int out_fd, int err_fd) {
  std::string input;
  try {
    char chunk[64 * 1024];
    // Each read asks for at most the room left plus one byte. Once exactly kMaxDocumentBytes bytes
    // are held, the request is for 1 byte, and getting it proves the input is too large without
    // reading the rest.
    while (input.size() <= kMaxDocumentBytes) {
      const std::size_t want = std::min(sizeof chunk, kMaxDocumentBytes + 1 - input.size());
      const ssize_t n = ::read(in_fd, chunk, want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        diagnostic(err_fd, fmt::format("read failed: {}\n", std::strerror(errno)));
        return kExitReadFailed;
      }
      if (n == 0) break;
      input.append(chunk, static_cast<std::size_t>(n));
    }
    if (input.size() > kMaxDocumentBytes) {
      diagnostic(err_fd, fmt::format("too large: {} bytes\n", input.size()));
      return kExitTooLarge;
    }
    auto text = extract_document(input);
    if (!text) {
      // One line, whatever the reader's message holds.
      std::string message = std::move(text.error());
      // Line breaks in the reader's message become spaces so the diagnostic stays on one line.
      std::replace_if(message.begin(), message.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
      diagnostic(err_fd, fmt::format("extract failed: {}\n", message));
      return kExitExtractFailed;
    }
    // The document's bytes are let go before the text is written out.
    input = std::string();
    if (!write_all(out_fd, *text)) return kExitWriteFailed;
    return kExitOk;
  } catch (const std::exception& e) {
    diagnostic(err_fd, fmt::format("extract failed: {}\n", e.what()));
    return kExitExtractFailed;
  }
}

int run_extract_worker() { return run_extract_worker(STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO); }

}  // namespace corvanelle::pdf
