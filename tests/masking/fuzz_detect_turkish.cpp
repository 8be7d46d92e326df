// libFuzzer target of the Turkish detector pipeline: any valid UTF-8 text yields detections whose
// spans lie inside the text, on character boundaries, with the text they claim.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "masking/detect.hpp"
#include "masking/unicode_tables.hpp"

namespace {

bool valid_utf8(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t len = 0;
    const char32_t c = corvanelle::masking::unicode::decode_at(s, pos, len);
    if (c == 0xFFFD && !(len == 3 && s.compare(pos, 3, "\xEF\xBF\xBD") == 0)) return false;
    pos += len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvanelle::masking;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!valid_utf8(text)) return -1;
  const auto out = detect_turkish(text, {}, 20000);
  for (const auto& d : out) {
    if (d.start > d.end || d.end > text.size()) std::abort();
    if (!unicode::is_char_boundary(text, d.start) || !unicode::is_char_boundary(text, d.end)) std::abort();
    if (text.substr(d.start, d.end - d.start) != d.text) std::abort();
  }
  return 0;
}
