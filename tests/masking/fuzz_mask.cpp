// libFuzzer target of the mask pipeline: any valid UTF-8 text, with selections taken from the input's first
// bytes, either fails with a message or yields spans inside the text, on character boundaries, in order and
// apart, whose masked text unmasks without trouble.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "masking/pipeline.hpp"
#include "runtime/utf8.hpp"

namespace {

using namespace corvanelle::masking;

void check_span(std::string_view text, std::uint64_t start, std::uint64_t end) {
  if (start > end || end > text.size()) std::abort();
  if (!corvanelle::runtime::is_char_boundary(text, start) || !corvanelle::runtime::is_char_boundary(text, end))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static VaultStore store;
  if (size < 4) return -1;
  // Byte 0 and 1: one promotion (kind from byte 2); byte 3: one mention; the rest is the text.
  const std::string_view text(reinterpret_cast<const char*>(data) + 4, size - 4);
  if (!corvanelle::runtime::is_valid_utf8(text)) return -1;
  std::vector<Promotion> promote;
  std::vector<MentionSpan> mentions;
  if (data[0] != 0xFF) promote.push_back({data[0], static_cast<std::uint64_t>(data[0]) + data[1] % 16,
                                          static_cast<PiiKind>(data[2] % kPiiKindCount)});
  if (data[3] != 0xFF) mentions.push_back({data[3], static_cast<std::uint64_t>(data[3]) + 4, "m"});

  auto out = mask_core(store, std::nullopt, text, promote, 0, mentions);
  if (!out) return 0;
  std::uint64_t previous_end = 0;
  for (const auto& m : out->masked) {
    check_span(text, m.start, m.end);
    if (m.start < previous_end) std::abort();
    if (text.substr(m.start, m.end - m.start) != m.original) std::abort();
    previous_end = m.end;
  }
  for (const auto& c : out->candidates) check_span(text, c.start, c.end);
  if (!corvanelle::runtime::is_valid_utf8(out->text)) std::abort();
  if (!unmask_placeholders(store, out->vault_id, out->text)) std::abort();
  close_vault(store, out->vault_id);
  return 0;
}
