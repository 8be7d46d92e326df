// libFuzzer target of the relay frame reader: any text is read without a crash, an accepted frame keeps its
// meaning when written in the device's own form and read again, and every refusal has a position.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/write.hpp"
#include "relay_protocol/frames.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvanelle;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto frame = relay_protocol::read_s2c_frame(text);
  if (!frame) {
    if (frame.error().line == 0) std::abort();
    return 0;
  }
  // Written back with the same tag and members, the frame reads as the same value (the reader only lets
  // UTF-8 through, so nothing is replaced on the way).
  auto reread = relay_protocol::read_s2c_frame(json::write(*frame));
  if (!reread || !(*reread == *frame)) std::abort();
  return 0;
}
