// libFuzzer target of the Turkish detector pipeline: any valid UTF-8 text yields detections whose
// spans lie inside the text, on character boundaries, with the text they claim.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "masking/detect.hpp"
#include "runtime/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvanelle::masking;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!corvanelle::runtime::is_valid_utf8(text)) return -1;
  const auto out = detect_turkish(text, {}, 20000);
  for (const auto& d : out) {
    if (d.start > d.end || d.end > text.size()) std::abort();
    if (!corvanelle::runtime::is_char_boundary(text, d.start) || !corvanelle::runtime::is_char_boundary(text, d.end))
      std::abort();
    if (text.substr(d.start, d.end - d.start) != d.text) std::abort();
  }
  return 0;
}
