// libFuzzer target of the strict JSON reader and the record decoders. The first byte chooses a record type,
// the rest is the text. What decodes from the text decodes alike from the parsed value (the two sources of the
// decoders agree), and a parsed value written out parses back to an equal value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/decode.hpp"
#include "json/reader.hpp"
#include "json/test_types.hpp"

namespace {

using namespace corvanelle;
using namespace corvanelle::json::testing;

// Where the text decodes and also parses as a whole, the parsed value decodes to the same record. (The
// two may differ otherwise, by design: decoding skips unknown members without checking their escapes, and
// parsing keeps the last of two equal keys where decoding refuses a field given twice.)
template <class T>
void decode_both_ways(std::string_view text) {
  auto from_text = json::decode_text<T>(text);
  if (!from_text) return;
  auto value = json::parse(text);
  if (!value) return;
  auto from_value = json::decode<T>(*value);
  if (!from_value || !(*from_value == *from_text)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return -1;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (auto value = json::parse(text)) {
    auto again = json::parse(value->dump());
    if (!again || *again != *value) std::abort();
  }
  switch (data[0] % 8) {
    case 0: decode_both_ways<ButtonRect>(text); break;
    case 1: decode_both_ways<Rich>(text); break;
    case 2: decode_both_ways<Strict>(text); break;
    case 3: decode_both_ways<Open>(text); break;
    case 4: decode_both_ways<NoArray>(text); break;
    case 5: decode_both_ways<Frame>(text); break;
    case 6: decode_both_ways<Message>(text); break;
    default: decode_both_ways<std::vector<Span>>(text); break;
  }
  return 0;
}
