// libFuzzer target of the URL parser: any bytes, alone and against a base taken from the input's first line,
// either fail or give a URL whose serialisation parses again to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "url/url.hpp"

namespace {

void check_round_trip(const corvanelle::url::Url& u) {
  const std::string href = u.href();
  auto again = corvanelle::url::parse(href);
  if (!again || again->href() != href) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto u = corvanelle::url::parse(text)) check_round_trip(*u);
  const auto newline = text.find('\n');
  if (newline == std::string_view::npos) return 0;
  auto base = corvanelle::url::parse(text.substr(0, newline));
  if (!base) return 0;
  if (auto u = corvanelle::url::parse(text.substr(newline + 1), *base)) check_round_trip(*u);
  return 0;
}
