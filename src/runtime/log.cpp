/*
 * Keeps one registry of named spdlog loggers, one per target, all writing through one distributing
 * sink, so that configure_logging can replace the real sinks behind every logger at once.
 * module_logger and configure_logging take the same registry mutex, so a logger made after
 * configuration gets the configured level.
 */
#include "runtime/log.hpp"

#include <map>
#include <mutex>
#include <string>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace corvanelle::runtime {

namespace {

struct Loggers {
  std::mutex mutex;
  // Every logger shares this one sink. Replacing its inner sinks also reaches loggers already
  // handed out, because they keep pointing at it.
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = [] {
    auto dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
    dist->add_sink(std::make_shared<spdlog::sinks::stdout_sink_mt>());
    return dist;
  }();
  spdlog::level::level_enum level = spdlog::level::info;
  std::map<std::string, Logger, std::less<>> by_target;
};

Loggers& loggers() {
  static Loggers* all = new Loggers;  // never destroyed: records may be written while the process ends
  return *all;
}

// The caller must hold the mutex. On a duplicate key, emplace keeps the first entry, which is why
// both callers look the target up first.
Logger make_locked(Loggers& all, std::string_view target) {
  auto logger = std::make_shared<spdlog::logger>(std::string(target), all.sinks);
  logger->set_level(all.level);
  logger->flush_on(spdlog::level::warn);
  all.by_target.emplace(std::string(target), logger);
  return logger;
}

}  // namespace

Logger module_logger(std::string_view target) {
  auto& all = loggers();
  std::lock_guard lock(all.mutex);
  if (auto it = all.by_target.find(target); it != all.by_target.end()) return it->second;
  return make_locked(all, target);
}

void configure_logging(std::vector<spdlog::sink_ptr> sinks, spdlog::level::level_enum level) {
  auto& all = loggers();
  std::lock_guard lock(all.mutex);
  all.sinks->set_sinks(std::move(sinks));
  all.level = level;
  for (auto& [target, logger] : all.by_target) logger->set_level(level);
  if (!all.by_target.contains("app_lib")) make_locked(all, "app_lib");
  spdlog::set_default_logger(all.by_target.at("app_lib"));
}

}  // namespace corvanelle::runtime
