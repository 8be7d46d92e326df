// Log records name the module they come from, as their target (for example "app_lib::token_store"): each
// module logs through the named logger of its target, and every named logger writes to the same sinks, which
// the logging facility of start-up sets once.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

namespace corvanelle::runtime {

using Logger = std::shared_ptr<spdlog::logger>;

// The logger of `target`; every call with the same target answers the same logger. Until the logging
// facility is set, records of level info and above go to standard output.
Logger module_logger(std::string_view target);

// Where every target's records go from now on, and the lowest level written. Also the default logger's
// (target "app_lib").
void configure_logging(std::vector<spdlog::sink_ptr> sinks, spdlog::level::level_enum level);

}  // namespace corvanelle::runtime
