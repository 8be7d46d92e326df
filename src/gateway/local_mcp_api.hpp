// The one way the local-server commands and the relay call the service's API: the api upstream and the
// session's bearer token of the gateway, and the service's error shapes read into `ApiCallError`.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "gateway/state.hpp"

namespace corvanelle::gateway {

namespace asio = boost::asio;

struct NotSignedIn {
  bool operator==(const NotSignedIn&) const = default;
};
struct CallFailed {
  std::string message;
  bool operator==(const CallFailed&) const = default;
};
struct ApiError {
  std::string message;
  std::optional<std::string> code;
  std::uint16_t status = 0;
  bool operator==(const ApiError&) const = default;
};
using ApiCallError = std::variant<NotSignedIn, CallFailed, ApiError>;

// "not signed in yet"; the message; "{message} ({code}, http {status})" or "{message} (http {status})".
std::string display(const ApiCallError& error);

// Sends `method` to the api upstream's base URL followed by `path` (starting with "/"), with the session's
// bearer token and `body` as JSON when given. Nothing is sent without an upstream or a token (not signed in).
// A JSON object answer with a "data" member gives that member, any other answer itself; a non-2xx answer is
// an ApiError with the "code" and "message" of its body's "error" object (or of the body itself).
asio::awaitable<std::expected<nlohmann::json, ApiCallError>> local_mcp_api_call(const gateway::GatewayState& gateway,
                                                                               std::string method, std::string path,
                                                                               std::optional<nlohmann::json> body);

}  // namespace corvanelle::gateway
