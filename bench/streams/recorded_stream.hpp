// The stream the SSE benchmarks parse: chat envelopes of mixed sizes, comments and CR LF events, as a
// service sends them.
#pragma once

#include <cstddef>
#include <string>

namespace corvanelle::bench {

inline std::string recorded_stream(std::size_t total) {
  std::string out;
  out.reserve(total + 4096);
  std::size_t i = 0;
  while (out.size() < total) {
    const std::string text(16 + (i * 37) % 900, 'a' + static_cast<char>(i % 26));
    if (i % 50 == 0) out += ": keep-alive\n\n";
    out += "id: " + std::to_string(i) + "\n";
    out += "data: {\"kind\":\"token\",\"data\":{\"payload\":{\"text\":\"" + text + "\"}}}";
    out += (i % 3 == 0) ? "\r\n\r\n" : "\n\n";
    ++i;
  }
  return out;
}

}  // namespace corvanelle::bench
