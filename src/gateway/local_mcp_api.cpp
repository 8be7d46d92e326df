/*
 * Calls the service's API for the local-server commands and maps the gateway's errors onto
 * ApiCallError. A missing configuration or token becomes NotSignedIn. An HTTP error status is read
 * into ApiError from its body. Any other failure becomes CallFailed, carrying the gateway's
 * display text.
 */
#include "gateway/local_mcp_api.hpp"

#include <fmt/format.h>

#include "gateway/client.hpp"
#include "json/reader.hpp"

namespace corvanelle::gateway {

namespace {

// The service's error body: {"error":{"code","message"}} or {"code","message"}.
ApiError api_error_from_body(std::uint16_t status, std::string_view body) {
  // The fallback when the body gives no usable fields, e.g. "request failed with http 502" for an
  // HTML error page.
  ApiError error{fmt::format("request failed with http {}", status), std::nullopt, status};
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return error;
  const nlohmann::json* looked_at = &*parsed;
  if (auto inner = parsed->find("error"); inner != parsed->end()) looked_at = &*inner;
  // A body such as {"error":"denied"} has a non-object "error" member, so the fallback message
  // stays.
  if (!looked_at->is_object()) return error;
  if (auto code = looked_at->find("code"); code != looked_at->end() && code->is_string()) {
    error.code = code->get<std::string>();
  }
  if (auto message = looked_at->find("message"); message != looked_at->end() && message->is_string()) {
    error.message = message->get<std::string>();
  }
  return error;
}

}  // namespace

std::string display(const ApiCallError& error) {
  struct Visitor {
    std::string operator()(const NotSignedIn&) const { return "not signed in yet"; }
    std::string operator()(const CallFailed& e) const { return e.message; }
    std::string operator()(const ApiError& e) const {
      // E.g. message "quota exceeded", code "limit" and status 429 give "quota exceeded (limit,
      // http 429)".
      if (e.code) return fmt::format("{} ({}, http {})", e.message, *e.code, e.status);
      return fmt::format("{} (http {})", e.message, e.status);
    }
  };
  return std::visit(Visitor{}, error);
}

asio::awaitable<std::expected<nlohmann::json, ApiCallError>> local_mcp_api_call(const gateway::GatewayState& gateway,
                                                                               std::string method, std::string path,
                                                                               std::optional<nlohmann::json> body) {
  // The configuration lock, then the token lock, both released before anything is sent.
  auto target = co_await gateway::service_target(gateway, gateway::UpstreamHost::api, true);
  if (!target) co_return std::unexpected(NotSignedIn{});
  auto answer = co_await gateway::gateway_send(target->client, target->base, method, path, target->token, body);
  if (!answer) {
    // A NotInitialized that gateway_send returns is also reported as not signed in.
    if (std::holds_alternative<gateway::NotInitialized>(answer.error())) co_return std::unexpected(NotSignedIn{});
    if (const auto* http = std::get_if<gateway::Http>(&answer.error())) {
      co_return std::unexpected(api_error_from_body(http->status, http->body));
    }
    co_return std::unexpected(CallFailed{gateway::display(answer.error())});
  }
  // Only an object answer is unwrapped: {"data":[1,2]} gives [1,2], while an array, or an object
  // without "data", is returned whole.
  if (answer->is_object()) {
    if (auto data = answer->find("data"); data != answer->end()) co_return std::move(*data);
  }
  co_return std::move(*answer);
}

}  // namespace corvanelle::gateway
