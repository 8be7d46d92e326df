// HTTP status codes as people read them: "404 Not Found".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvanelle::net {

// The standard reason phrase of a status; "<unknown status code>" for a code that has none.
std::string_view reason_phrase(std::uint16_t status);

// The three-digit code, a space and its reason phrase ("404 Not Found", "599 <unknown status code>").
std::string status_text(std::uint16_t status);

}  // namespace corvanelle::net
