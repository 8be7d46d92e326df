// Every log record names the module target it comes from, and all targets write to the facility's sinks.
#include "runtime/log.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace corvanelle::runtime {
namespace {

TEST(Log, RecordsCarryTheirModuleTarget) {
  // A logger made before the facility is set writes where the facility says, at its level.
  auto early = module_logger("app_lib::token_store");
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  sink->set_pattern("%n|%l|%v");
  configure_logging({sink}, spdlog::level::warn);

  early->warn("token-store key prewarm failed (restore will retry): {}", "no machine id");
  module_logger("app_lib::framework")->error("fw: IPC request refused ({}): {}", 403, "missing or wrong key");
  module_logger("app_lib::token_store")->info("dropped: below the level");
  spdlog::warn("inbox_subscribe: http {}", 503);  // the default logger: the target "app_lib"
  EXPECT_EQ(module_logger("app_lib::token_store"), early) << "one logger per target";

  EXPECT_EQ(out.str(),
            "app_lib::token_store|warning|token-store key prewarm failed (restore will retry): no machine id\n"
            "app_lib::framework|error|fw: IPC request refused (403): missing or wrong key\n"
            "app_lib|warning|inbox_subscribe: http 503\n");
  configure_logging({std::make_shared<spdlog::sinks::stdout_sink_mt>()}, spdlog::level::warn);
}

}  // namespace
}  // namespace corvanelle::runtime
