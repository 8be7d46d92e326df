#include <fmt/format.h>

#include "external/external.hpp"
#include "fw/url.hpp"

namespace corvanelle::external {

std::expected<void, std::string> open_external_url(std::string_view url, const Launcher& launch) {
  auto scheme = fw::url_scheme(url);
  if (!scheme) return std::unexpected(fmt::format("not a valid URL: {}", scheme.error()));
  if (!fw::external_scheme_allowed(*scheme)) return std::unexpected(fmt::format("refusing to open a `{}:` link", *scheme));
  return launch(url);
}

}  // namespace corvanelle::external
