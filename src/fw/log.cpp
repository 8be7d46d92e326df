/*
 * Sets up process-wide logging at warning level and above. Records always go to standard output
 * and, when a data folder is given, also to two size-rotated files in its private "logs" folder.
 * Any exception raised along the way, including a failure to create the folder, is returned as
 * error text instead of escaping.
 */
#include "fw/log.hpp"

#include <system_error>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "runtime/log.hpp"
#include "runtime/private_dirs.hpp"

namespace corvanelle::fw {

namespace {
// The folder and the missing ones above it, each private to the user.
void make_private_dir(const std::filesystem::path& dir) {
  if (auto made = runtime::create_private_dirs(dir); !made)
    throw std::system_error(made.error(), "cannot create " + dir.string());
}
}  // namespace

std::expected<void, std::string> init_logging(const std::optional<std::filesystem::path>& data_dir) {
  try {
    std::vector<spdlog::sink_ptr> sinks{std::make_shared<spdlog::sinks::stdout_sink_mt>()};
    if (data_dir) {
      const auto dir = *data_dir / "logs";
      make_private_dir(dir);
      // Each file rotates at 2,000,000 bytes and keeps one older copy.
      constexpr std::size_t max_bytes = 2'000'000;
      sinks.push_back(
          std::make_shared<spdlog::sinks::rotating_file_sink_mt>((dir / "Corvanelle.log").string(), max_bytes, 1));
      sinks.push_back(
          std::make_shared<spdlog::sinks::rotating_file_sink_mt>((dir / "corvanelle.log").string(), max_bytes, 1));
    }
    runtime::configure_logging(std::move(sinks), spdlog::level::warn);
    return {};
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace corvanelle::fw
