// The log records written while it lives, from every module target (the records' sinks are replaced, then
// given back to standard output at the runtime's own level). Each line reads "<target> <level> <text>".
#pragma once

#include <string>
#include <string_view>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "runtime/log.hpp"

namespace corvanelle::test {

class LogCapture {
 public:
  LogCapture() {
    sink_->set_pattern("%n %l %v");
    runtime::configure_logging({sink_}, spdlog::level::debug);
  }
  ~LogCapture() {
    runtime::configure_logging({std::make_shared<spdlog::sinks::stdout_sink_mt>()}, spdlog::level::info);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const {
    std::string out;
    for (const auto& line : sink_->last_formatted()) out += line;
    return out;
  }
  bool has(std::string_view part) const { return text().find(part) != std::string::npos; }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1024);
};

}  // namespace corvanelle::test
