// libFuzzer target of the strict Base64 decoder of relayed bodies: any text is decoded or refused without a
// crash; an accepted text is the one canonical encoding of what it decodes to; a refusal says why in a short
// message that never repeats the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "runtime/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvanelle::runtime;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = base64_decode_checked(text);
  if (decoded.has_value() != base64_decode(text).has_value()) std::abort();
  if (decoded) {
    if (base64_encode(*decoded) != text) std::abort();
    return 0;
  }
  // The message is made of its fixed words, numbers and hexadecimal digits only: nothing of the text.
  std::string message = decoded.error();
  if (message.empty() || message.size() > 64) std::abort();
  for (std::string_view word : {"invalid", "length", "padding", "byte", "last", "symbol", "at", "offset"}) {
    for (auto at = message.find(word); at != std::string::npos; at = message.find(word)) message.erase(at, word.size());
  }
  if (message.find_first_not_of("0123456789abcdefx ") != std::string::npos) std::abort();
  return 0;
}
