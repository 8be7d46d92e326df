#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace corvanelle::fw {

// The scheme of an absolute URL in ASCII lower case, or the parser's message ("relative URL without a base",
// "empty host", "invalid port number", or white space/control characters, which are refused outright because
// the text is handed to other programs exactly as given).
std::expected<std::string, std::string> url_scheme(std::string_view url);

// mailto, tel, http and https: the schemes that leave the application.
bool external_scheme_allowed(std::string_view lower_scheme);

}  // namespace corvanelle::fw
