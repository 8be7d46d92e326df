#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "fw/app.hpp"

namespace corvanelle::fw {

std::expected<void, std::string> init_logging(const std::filesystem::path& dir_in) {
  auto dir = dir_in.empty() ? data_dir() / "logs" : dir_in;
  try {
    std::filesystem::create_directories(dir);
    constexpr std::size_t max_bytes = 2'000'000;
    std::vector<spdlog::sink_ptr> sinks{
        std::make_shared<spdlog::sinks::stdout_sink_mt>(),
        std::make_shared<spdlog::sinks::rotating_file_sink_mt>((dir / "Corvanelle.log").string(), max_bytes, 1),
        std::make_shared<spdlog::sinks::rotating_file_sink_mt>((dir / "corvanelle.log").string(), max_bytes, 1)};
    auto logger = std::make_shared<spdlog::logger>("corvanelle", sinks.begin(), sinks.end());
    logger->set_level(spdlog::level::warn);
    logger->flush_on(spdlog::level::warn);
    spdlog::set_default_logger(logger);
    return {};
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace corvanelle::fw
