// libFuzzer target of the JSON-RPC reader: any bytes either fail with a message or read as messages whose
// written form reads back to the same written form, with each message's text a part of the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mcp/jsonrpc.hpp"

using namespace corvanelle::mcp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ReadLimits limits;
  limits.max_bytes = 1 << 20;
  limits.max_depth = 32;
  auto batch = read_messages(text, limits);
  if (!batch) {
    if (batch.error().message.empty()) std::abort();
    return 0;
  }
  for (const auto& m : *batch) {
    if (text.find(m.text) == std::string_view::npos) std::abort();
    const std::string written = write_message(m.message);
    auto again = read_message(written);
    if (!again || write_message(again->message) != written) std::abort();
  }
  return 0;
}
