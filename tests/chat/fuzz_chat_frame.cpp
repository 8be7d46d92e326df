// libFuzzer target of the chat frame reader: any JSON text read as the {"kind","data"} object of one gateway
// event either fails with a message or gives a frame whose written text reads back as the same frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "chat/frame.hpp"
#include "json/reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = corvanelle::json::parse(text);
  if (!value) return 0;
  auto frame = corvanelle::chat::read_chat_frame_value(*value);
  if (!frame) {
    if (frame.error().empty()) std::abort();
    return 0;
  }
  const std::string written = corvanelle::chat::write_chat_frame(*frame);
  auto reparsed = corvanelle::json::parse(written);
  if (!reparsed) std::abort();
  auto again = corvanelle::chat::read_chat_frame_value(*reparsed);
  if (!again || corvanelle::chat::write_chat_frame(*again) != written) std::abort();
  return 0;
}
