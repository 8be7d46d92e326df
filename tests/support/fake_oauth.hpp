// An OAuth authorization server and a protected MCP endpoint played by a FakeService: protected-resource
// metadata, authorization-server metadata, dynamic registration (optionally issuing a client secret), an
// authorization endpoint that redirects at once (as a browser that approves would see it) and a token endpoint
// for the authorization-code and refresh-token grants that checks PKCE, the redirect URI, the resource and the
// client's secret. Tests change `options` and the documents before the requests they script.
#pragma once

#include <cstdint>
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_service.hpp"

namespace corvanelle::test {

struct FakeOAuthOptions {
  std::string resource_path = "/mcp";
  std::optional<std::string> client_secret;         // issued at registration when set
  std::vector<std::string> scopes_supported;         // of both documents; left out when empty
  std::optional<std::uint64_t> expires_in = 3600;
  bool refresh_answer_has_refresh_token = true;       // rotation; false: the answer leaves the member out
  bool send_iss = false;                               // "iss" on the redirect, and the metadata says so
  std::optional<std::string> redirect_error;          // the authorization endpoint redirects with this error
  bool redirect_wrong_state = false;                   // ... or with another attempt's state first
};

struct FakeOAuthState {
  std::mutex mutex;
  FakeOAuthOptions options;
  struct Client {
    std::string id;
    std::optional<std::string> secret;
    std::vector<std::string> redirect_uris;
    nlohmann::json request;
  };
  struct Code {
    std::string client_id, challenge, redirect_uri, scope, resource;
  };
  std::vector<Client> clients;
  std::map<std::string, Code> codes;
  std::map<std::string, std::string> refresh_tokens;   // refresh token -> client id
  std::vector<std::string> authorize_queries;          // raw queries of the authorization requests
  std::vector<std::string> token_bodies;               // raw bodies of the token requests
  std::vector<std::string> token_auth_headers;         // Authorization header of each token request ("" when none)
  int next = 0;
  std::string fresh(const char* prefix) { return prefix + std::to_string(++next); }
};

class FakeAuthorizationServer {
 public:
  // Installs the routes on `service` (the same origin plays the MCP server and its authorization server).
  FakeAuthorizationServer(FakeService& service, FakeOAuthOptions options = {});

  std::string issuer() const;                          // "http://127.0.0.1:PORT/"
  std::string resource_url() const;                    // the MCP endpoint
  // The documents served (copies of the last ones set).
  nlohmann::json metadata, resource_document;
  void set_metadata(nlohmann::json document);
  void set_resource_document(nlohmann::json document);
  std::shared_ptr<FakeOAuthState> state;

 private:
  FakeService& service_;
};

}  // namespace corvanelle::test
