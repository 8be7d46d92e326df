// libFuzzer target of the redirect listener's request reader: the head is collected across arbitrary read
// sizes within its bound, and every complete head gets one of the three answers; only this attempt's state
// ends the sign-in with a code.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "oauth/listener.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvanelle::oauth;
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % listener_read_size;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  HeadReader reader;
  HeadReader::State state = HeadReader::State::need_more;
  for (std::size_t at = 0; at < bytes.size() && state == HeadReader::State::need_more; at += step) {
    state = reader.feed(bytes.substr(at, std::min(step, bytes.size() - at)));
    if (reader.buffer.size() > listener_head_limit + listener_read_size) std::abort();
  }
  if (state != HeadReader::State::complete) return 0;
  const Verdict v = judge_request(reader.buffer, "STATE");
  if (v.status_text != "200 OK" && v.status_text != "400 Bad Request" && v.status_text != "404 Not Found") std::abort();
  if (v.outcome && *v.outcome && (*v.outcome)->state != "STATE") std::abort();
  if (v.outcome && v.status_text != "200 OK") std::abort();
  return 0;
}
