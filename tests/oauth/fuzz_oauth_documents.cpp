// libFuzzer target of the OAuth documents: metadata, protected-resource metadata, token answers and stored
// credentials. No crash; whatever reads back is written in a form that reads back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "oauth/discovery.hpp"
#include "oauth/types.hpp"

namespace {

template <class T, class Read>
void round_trip(std::string_view text, Read read) {
  auto first = read(text);
  if (!first) return;
  const std::string written = corvanelle::json::write(*first);
  auto second = read(written);
  if (!second || !(*second == *first) || corvanelle::json::write(*second) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvanelle::oauth;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip<AuthorizationServerMetadata>(text, [](std::string_view t) { return read_metadata(t); });
  round_trip<TokenResponse>(text, [](std::string_view t) { return read_token_response(t); });
  round_trip<OAuthCredentials>(text, [](std::string_view t) { return read_credentials(t); });
  (void)read_protected_resource_metadata(text);
  return 0;
}
