// Kept apart from the validation so that programs without the GUI backend can link the rest.
#include "external/external.hpp"
#include "fw/platform.hpp"

namespace corvanelle::external {

std::expected<void, std::string> open_external_url(std::string_view url) {
  return open_external_url(url, [](std::string_view u) { return fw::launch_uri(u); });
}

}  // namespace corvanelle::external
