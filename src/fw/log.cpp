#include "fw/log.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "runtime/log.hpp"

namespace corvanelle::fw {

namespace {
void make_private_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::system_error(errno, std::generic_category(), "cannot create " + dir.string());
}
}  // namespace

std::expected<void, std::string> init_logging(const std::optional<std::filesystem::path>& data_dir) {
  try {
    std::vector<spdlog::sink_ptr> sinks{std::make_shared<spdlog::sinks::stdout_sink_mt>()};
    if (data_dir) {
      std::filesystem::create_directories(data_dir->parent_path());
      make_private_dir(*data_dir);
      const auto dir = *data_dir / "logs";
      make_private_dir(dir);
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
