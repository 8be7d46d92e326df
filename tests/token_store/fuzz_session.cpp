// libFuzzer target of the sealed-session reader. The input is read three ways: as a session file under a fixed
// key (almost always nothing; the seeds are sealed sessions), as the plaintext of a session, and sealed then
// read back, which must give what the plaintext gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runtime/utf8.hpp"
#include "token_store/commands.hpp"

namespace {

using namespace corvanelle::token_store;

const DeviceKey& fuzz_key() {
  static const DeviceKey key = derive_key_from_identifier("fuzz-machine-identifier");
  return key;
}

bool same(const std::optional<SessionTokens>& a, const std::optional<SessionTokens>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->bearer == b->bearer && a->refresh == b->refresh);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto tokens = read_session_file(bytes, fuzz_key())) {
    if (!corvanelle::runtime::is_valid_utf8(tokens->bearer)) std::abort();
    if (tokens->bearer.find('\n') != std::string::npos) std::abort();
    if (tokens->refresh && tokens->refresh->empty()) std::abort();
  }
  const auto direct = corvanelle::runtime::is_valid_utf8(bytes) ? parse_session_payload(bytes) : std::nullopt;
  auto blob = seal_bytes(bytes, fuzz_key());
  if (!blob || blob->size() != size + 28) std::abort();
  if (!same(read_session_file(*blob, fuzz_key()), direct)) std::abort();
  // One flipped bit anywhere in the blob and it opens to nothing.
  std::string flipped = *blob;
  flipped[size % flipped.size()] ^= 0x01;
  if (open_sealed(flipped, fuzz_key())) std::abort();
  return 0;
}
