/*
 * Builds the dynamic registration request as JSON and reads the answer into
 * ClientRegistrationResponse. The json::Record specialisation binds each JSON member name to a
 * struct field for the decoder. register_client posts the body from registration_request_body to
 * the metadata's registration endpoint through the given Fetcher and decodes any 2xx reply.
 */
#include "oauth/registration.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "json/decode.hpp"
#include "json/write.hpp"
#include "oauth/text.hpp"

template <>
struct corvanelle::json::Record<corvanelle::oauth::ClientRegistrationResponse> {
  using T = corvanelle::oauth::ClientRegistrationResponse;
  static constexpr std::string_view name = "ClientRegistrationResponse";
  static constexpr bool array_form = false;
  // These four JSON names are the only reply members bound to fields of the struct.
  static constexpr auto fields =
      std::make_tuple(json::field("client_id", &T::client_id), json::field("client_secret", &T::client_secret),
                      json::field("client_name", &T::client_name), json::field("redirect_uris", &T::redirect_uris));
};

namespace corvanelle::oauth {

std::string registration_request_body(const std::string& redirect_uri, const std::vector<std::string>& scopes) {
  // ordered_json keeps insertion order, so the members are written out in the order they are set
  // below.
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["client_name"] = "Corvanelle";
  body["redirect_uris"] = nlohmann::ordered_json::array({redirect_uri});
  body["grant_types"] = nlohmann::ordered_json::array({"authorization_code", "refresh_token"});
  // "none" declares a public client that presents no secret at the token endpoint, consistent with
  // a native client using PKCE.
  body["token_endpoint_auth_method"] = "none";
  body["response_types"] = nlohmann::ordered_json::array({"code"});
  if (!scopes.empty()) {
    body["scope"] = join_scopes(scopes);
  }
  body["application_type"] = "native";
  std::string out;
  json::write_value(out, body);
  return out;
}

asio::awaitable<std::expected<ClientRegistrationResponse, std::string>> register_client(
    const Fetcher& fetcher, const AuthorizationServerMetadata& metadata, const std::string& redirect_uri,
    const std::vector<std::string>& scopes) {
  if (!metadata.registration_endpoint) {
    co_return std::unexpected(std::string("this server does not support dynamic client registration"));
  }
  net::Request request;
  request.method = "POST";
  request.url = *metadata.registration_endpoint;
  request.headers.push_back({"Accept", "application/json"});
  request.body = net::BytesBody{registration_request_body(redirect_uri, scopes), "application/json"};
  auto response = co_await fetch(fetcher, std::move(request));
  if (!response) co_return std::unexpected(response.error());
  // Any status outside 200 to 299 ends with the status and a printable prefix of the body, so 201
  // Created is accepted while 400 is not.
  if (response->status < 200 || response->status > 299) {
    co_return std::unexpected(fmt::format("http {}: {}", response->status, printable_prefix(response->body)));
  }
  auto reply = json::decode_text<ClientRegistrationResponse>(response->body);
  if (!reply) co_return std::unexpected(fmt::format("registration answer was not readable: {}", reply.error().to_string()));
  // An empty secret is dropped, so "client_secret": "" reaches the caller as no secret rather than
  // an empty one.
  if (reply->client_secret && reply->client_secret->empty()) reply->client_secret.reset();
  co_return std::move(*reply);
}

}  // namespace corvanelle::oauth
