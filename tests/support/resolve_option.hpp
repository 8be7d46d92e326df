// The test programs' --resolve option: HOST:PORT:ADDR, where ADDR is "127.0.0.1" (the port is kept) or
// "127.0.0.1:PORT" (the port changes too).
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace corvanelle::test {

// {"HOST:PORT", "ADDR"}, or none when the text has no HOST:PORT: prefix.
inline std::optional<std::pair<std::string, std::string>> parse_resolve(const std::string& text) {
  const auto host_end = text.find(':');
  if (host_end == std::string::npos || host_end == 0) return std::nullopt;
  const auto port_end = text.find(':', host_end + 1);
  if (port_end == std::string::npos || port_end == host_end + 1 || port_end + 1 >= text.size()) return std::nullopt;
  return std::pair{text.substr(0, port_end), text.substr(port_end + 1)};
}

}  // namespace corvanelle::test
