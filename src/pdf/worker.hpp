// The document-text worker: the executable's second mode, behind the switch "--corvanelle-extract-pdf".
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace corvanelle::pdf {

inline constexpr std::string_view kWorkerSwitch = "--corvanelle-extract-pdf";
// Largest document the worker (and its parent) accept.
inline constexpr std::size_t kMaxDocumentBytes = 67'108'864;
// Largest text passed on to masking; the worker stops reading an office document once its text is longer.
inline constexpr std::size_t kMaxTextBytes = 2'097'152;

// Exit codes of the worker.
inline constexpr int kExitOk = 0;
inline constexpr int kExitReadFailed = 2;
inline constexpr int kExitTooLarge = 3;
inline constexpr int kExitWriteFailed = 4;
inline constexpr int kExitExtractFailed = 5;

// Chooses the reader by the document's first bytes (PDF, ZIP-based office document, RTF, plain text)
// and returns the text, or the message of the "extract failed" line.
std::expected<std::string, std::string> extract_document(std::string_view bytes);

// Reads one document from standard input, writes its text to standard output and a one-line diagnostic
// to standard error; returns the exit code.
int run_extract_worker();

// The same on the given descriptors.
int run_extract_worker(int in_fd, int out_fd, int err_fd);

}  // namespace corvanelle::pdf
