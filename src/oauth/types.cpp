/*
 * Gives the three stored records strict reading and compact writing through the json library's
 * Record specialisations declared in the header; each reader returns the library's ReadError
 * unchanged, and the writers follow each Record's member order.
 */
#include "oauth/types.hpp"

namespace corvanelle::oauth {

std::expected<AuthorizationServerMetadata, json::ReadError> read_metadata(std::string_view text) {
  return json::decode_text<AuthorizationServerMetadata>(text);
}

std::expected<TokenResponse, json::ReadError> read_token_response(std::string_view text) {
  return json::decode_text<TokenResponse>(text);
}

std::expected<OAuthCredentials, json::ReadError> read_credentials(std::string_view text) {
  return json::decode_text<OAuthCredentials>(text);
}

std::string write_json(const AuthorizationServerMetadata& m) { return json::write(m); }
std::string write_json(const TokenResponse& t) { return json::write(t); }
std::string write_json(const OAuthCredentials& c) { return json::write(c); }

}  // namespace corvanelle::oauth
