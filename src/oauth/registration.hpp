// Dynamic client registration (RFC 7591) of the desktop client at an authorization server.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oauth/fetch.hpp"
#include "oauth/types.hpp"

namespace corvanelle::oauth {

// The registration answer as read (other members are accepted and ignored; a member given twice refused).
struct ClientRegistrationResponse {
  std::string client_id;
  std::optional<std::string> client_secret;  // an empty text counts as absent
  std::optional<std::string> client_name;
  std::vector<std::string> redirect_uris;
};

// The request body: "client_name", "redirect_uris", "grant_types", "token_endpoint_auth_method" ("none"),
// "response_types", "scope" (only with scopes), "application_type" ("native"), in that order.
std::string registration_request_body(const std::string& redirect_uri, const std::vector<std::string>& scopes);

// Registers at the metadata's registration endpoint. Errors: "this server does not support dynamic client
// registration" when there is no endpoint; otherwise the failure's text ("http {}: {}" with the status and the
// start of the body, the transport's or the reader's text).
asio::awaitable<std::expected<ClientRegistrationResponse, std::string>> register_client(
    const Fetcher& fetcher, const AuthorizationServerMetadata& metadata, const std::string& redirect_uri,
    const std::vector<std::string>& scopes);

}  // namespace corvanelle::oauth
