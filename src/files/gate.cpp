// Sending the member's answer to a gate.
#include <fmt/format.h>

#include "files/files.hpp"
#include "files/service.hpp"
#include "gateway/client.hpp"
#include "http_syntax/http_syntax.hpp"
#include "json/reader.hpp"

namespace corvanelle::files {

namespace detail {

// Every service call of the module resolves its upstream here with the flag set to true, and the
// callers dereference the target's token without checking it.
boost::asio::awaitable<std::expected<gateway::ServiceTarget, GatewayError>> signed_in_api(const GatewayState& state) {
  co_return co_await gateway::service_target(state, gateway::UpstreamHost::api, true);
}

}  // namespace detail

// The decision is checked before any sign-in or network work, so a bad value costs nothing. The
// gate id is encoded as a single path component and the decision is appended as the last path
// segment.
Task<nlohmann::json> gate_decision(const GatewayState& state, std::string gate_id, std::string decision) {
  if (decision != "accept" && decision != "reject") {
    co_return std::unexpected(
        gateway::InvalidArgument{fmt::format("decision must be 'accept' or 'reject', got '{}'", decision)});
  }
  auto target = co_await detail::signed_in_api(state);
  if (!target) co_return std::unexpected(target.error());
  net::Request request;
  request.method = "POST";
  request.url =
      gateway::join_url(target->base, fmt::format("/v2/gates/{}/{}", http_syntax::percent_encode_component(gate_id), decision));
  request.headers.push_back(gateway::bearer_header(*target->token));
  // The endpoint takes the choice from the path alone, so the body is an empty JSON object.
  request.body = net::BytesBody{"{}", "application/json"};
  auto answer = co_await gateway::send_for_answer(target->client, std::move(request));
  if (!answer) co_return std::unexpected(answer.error());
  // The reply is returned as parsed JSON without a fixed shape, and a parse failure becomes a
  // decoding error.
  auto parsed = json::parse(*answer);
  if (!parsed) co_return std::unexpected(gateway::decoding_error(parsed.error().to_string()));
  co_return std::move(*parsed);
}

}  // namespace corvanelle::files
