// The parent's side of the document-text worker: runs it as a child process with a size limit, a time
// limit and resource limits, and returns the document's text or why there is none.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pdf/worker.hpp"

namespace corvanelle::pdf {

// The document is longer than the worker accepts.
struct TooLarge {
  std::size_t length = 0;
};
// The worker could not be waited for, did not end with exit code 0, or its output could not be read.
struct Unreadable {};
// The worker was still running after the time limit and was killed.
struct TimedOut {};
// The executable could not be located or the worker could not be started.
struct CannotStart {};
// The worker's text is longer than masking takes in one pass; `length` is all it wrote (counted to its
// end, not kept).
struct TextTooLong {
  std::size_t length = 0;
};
using ExtractFailure = std::variant<TooLarge, Unreadable, TimedOut, CannotStart, TextTooLong>;

// The user-facing message of a failure; each one says that nothing was sent.
std::string extract_failure_message(const ExtractFailure& failure);

// Resource limits applied to the worker right after it is started (before it is given its input).
struct WorkerLimits {
  std::optional<rlim_t> address_space_bytes;
  std::optional<rlim_t> cpu_seconds;
};
// 4 GiB of address space and 60 s of CPU time (no address-space limit in AddressSanitizer and
// ThreadSanitizer builds, whose shadow memory needs far more).
WorkerLimits default_worker_limits();

// What is started as the worker. The defaults run this executable with the worker switch; tests put a
// program of their own and a shorter time limit here.
struct WorkerCommand {
  std::optional<std::string> program;  // absent: this executable
  std::vector<std::string> args{std::string(kWorkerSwitch)};
  std::chrono::milliseconds time_limit{30'000};
  WorkerLimits limits = default_worker_limits();
};

// Runs the worker on `bytes`: a document over 67,108,864 bytes is refused before anything starts;
// standard input is fed from its own thread while standard output and error are drained; the worker is
// killed after the time limit, and it is reaped on every path. Output past kMaxTextBytes is counted, not
// kept, until the worker ends.
// The text is the worker's output as UTF-8, each invalid sequence replaced by U+FFFD.
std::expected<std::string, ExtractFailure> extract_document_text(std::string_view bytes, const WorkerCommand& cmd = {});

}  // namespace corvanelle::pdf
