#pragma once

#include <span>
#include <string_view>

namespace corvanelle::app {

// The worker switch: exactly these 24 bytes, as one argument after the program path.
inline constexpr std::string_view worker_switch = "--corvanelle-extract-pdf";

// True when an argument after the program path equals the worker switch byte for byte.
bool wants_worker(std::span<const char* const> argv) noexcept;

// Ignores SIGPIPE and opens any closed standard stream on /dev/null.
void prepare_process() noexcept;

}  // namespace corvanelle::app
