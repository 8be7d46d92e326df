// libFuzzer target of the WWW-Authenticate reader: no crash, every challenge has a token scheme, and the
// Bearer reading agrees with the challenge list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "oauth/www_authenticate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvanelle::oauth;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto challenges = parse_www_authenticate(text);
  bool has_bearer = false;
  for (const auto& c : challenges) {
    if (c.scheme.empty()) std::abort();
    if (c.token68 && !c.params.empty()) std::abort();
    std::string lower = c.scheme;
    for (auto& ch : lower) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    has_bearer = has_bearer || lower == "bearer";
  }
  const auto bearer = read_bearer_challenge(text);
  if (bearer.has_value() != has_bearer) std::abort();
  if (bearer)
    for (const auto& s : bearer->scopes)
      if (s.empty() || s.find(' ') != std::string::npos) std::abort();
  return 0;
}
