// The error of every call to the service.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace corvanelle::gateway {

struct NotInitialized {};
struct Network {
  std::string message;
};
struct Http {
  std::uint16_t status = 0;
  std::string body;
};
struct Serialization {
  std::string message;
};
struct InvalidArgument {
  std::string message;
};

using GatewayError = std::variant<NotInitialized, Network, Http, Serialization, InvalidArgument>;

// The front end's object: {"kind"}, {"kind","message"} or {"body","kind","status"}.
nlohmann::json to_json(const GatewayError& error);
// The one-line text.
std::string display(const GatewayError& error);

// Decodes the percent-encoded metadata header of raw-body calls (a "%" without two hexadecimal digits stays
// as it is); the result must be UTF-8.
[[nodiscard]] std::expected<std::string, GatewayError> decode_upload_meta_header(std::string_view value);

}  // namespace corvanelle::gateway
