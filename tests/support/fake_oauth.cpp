/*
 * Plays an OAuth authorization server and a protected endpoint on one FakeService origin, so each
 * route's URL is built from the service's base URL. The constructor publishes both discovery
 * documents, then installs a 401 challenge on the resource path and handlers for registration,
 * authorization and token exchange. All handlers share one FakeOAuthState through a shared_ptr and
 * touch it only under its mutex. Registration adds clients, authorization mints codes, and the
 * token endpoint consumes codes and issues refresh tokens. Every request is also recorded in the
 * state, so tests can inspect the raw traffic afterwards.
 */
#include "support/fake_oauth.hpp"

#include "oauth/pkce.hpp"
#include "runtime/base64.hpp"

namespace corvanelle::test {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A missing key and an empty value both come back as "", so later comparisons cannot tell them
// apart.
std::string value_of(const Pairs& pairs, const std::string& key) {
  return oauth::find_query_value(pairs, key).value_or("");
}

// Shared by every JSON answer of the fake, including error bodies.
Headers json_headers() { return {{"content-type", "application/json"}, {"cache-control", "no-store"}}; }

std::string error_body(const std::string& error) { return nlohmann::json{{"error", error}}.dump(); }

// The client's id and secret from Basic authentication or the form.
std::pair<std::string, std::optional<std::string>> client_of(const LoggedRequest& r, const Pairs& form) {
  // Credentials in a Basic header take precedence over form fields. A header that does not decode
  // or has no colon falls through to the form.
  if (auto auth = r.header("authorization"); auth && auth->starts_with("Basic ")) {
    auto decoded = runtime::base64_decode(auth->substr(6));
    if (decoded) {
      const auto colon = decoded->find(':');
      if (colon != std::string::npos) {
        // Each half is wrapped as the value of a one-pair query, so parse_query treats the id and
        // secret as form values.
        auto id = oauth::parse_query("v=" + decoded->substr(0, colon));
        auto secret = oauth::parse_query("v=" + decoded->substr(colon + 1));
        // Along this path the secret is always present, though possibly empty. A client issued no
        // secret therefore fails the comparison in the token route, because nullopt is not equal
        // to "".
        return {id.empty() ? "" : id[0].second, secret.empty() ? std::string() : secret[0].second};
      }
    }
  }
  // With no client_secret field, the secret stays nullopt and matches only clients registered
  // without one.
  std::optional<std::string> secret;
  if (auto s = oauth::find_query_value(form, "client_secret")) secret = *s;
  return {value_of(form, "client_id"), secret};
}

}  // namespace

FakeAuthorizationServer::FakeAuthorizationServer(FakeService& service, FakeOAuthOptions options)
    : state(std::make_shared<FakeOAuthState>()), service_(service) {
  state->options = std::move(options);
  const std::string base = service.base_url();
  const std::string resource = base + state->options.resource_path;
  // The handlers capture this shared_ptr copy, so the state outlives the FakeAuthorizationServer
  // object for as long as the routes exist.
  auto s = state;

  nlohmann::json prm = {{"resource", resource}, {"authorization_servers", {base + "/"}}};
  nlohmann::json md = {{"issuer", base + "/"},
                       {"authorization_endpoint", base + "/authorize"},
                       {"token_endpoint", base + "/token"},
                       {"registration_endpoint", base + "/register"},
                       {"response_types_supported", {"code"}},
                       {"code_challenge_methods_supported", {"S256"}},
                       {"grant_types_supported", {"authorization_code", "refresh_token"}}};
  // scopes_supported is added to both documents or to neither.
  if (!s->options.scopes_supported.empty()) {
    prm["scopes_supported"] = s->options.scopes_supported;
    md["scopes_supported"] = s->options.scopes_supported;
  }
  if (s->options.send_iss) md["authorization_response_iss_parameter_supported"] = true;
  // These calls store a copy and register the serving route. Tests can call them again later to
  // replace a document.
  set_resource_document(prm);
  set_metadata(md);

  // Any method on the resource path gets a 401 whose resource_metadata names the
  // protected-resource document for that same path. For example, with the default "/mcp" it points
  // at base + "/.well-known/oauth-protected-resource/mcp".
  service.route("*", state->options.resource_path, reply(401, "", {{"www-authenticate",
      "Bearer resource_metadata=\"" + base + "/.well-known/oauth-protected-resource" + state->options.resource_path + "\""}}));

  service.route("POST", "/register", [s](Exchange& ex) -> asio::awaitable<void> {
    auto request = nlohmann::json::parse(ex.request.body, nullptr, false);
    // Only the presence of redirect_uris is checked; every other member of the request is stored
    // as is.
    if (!request.is_object() || !request.contains("redirect_uris")) {
      co_await ex.respond(400, error_body("invalid_client_metadata"), json_headers());
      co_return;
    }
    nlohmann::json answer;
    {
      std::lock_guard lock(s->mutex);
      // fresh() uses one counter for clients, codes and tokens. The first registration gets
      // "client-1", and a code minted next gets "code-2".
      FakeOAuthState::Client c{s->fresh("client-"), s->options.client_secret,
                               request["redirect_uris"].get<std::vector<std::string>>(), request};
      s->clients.push_back(c);
      answer = {{"client_id", c.id}, {"redirect_uris", c.redirect_uris}, {"client_name", "Corvanelle"},
                {"client_id_issued_at", 1700000000}};
      if (c.secret) answer["client_secret"] = *c.secret;
    }
    co_await ex.respond(201, answer.dump(), json_headers());
  });

  service.route("GET", "/authorize", [s, base](Exchange& ex) -> asio::awaitable<void> {
    // When the target has no '?', find gives npos and npos + 1 wraps to 0, so the whole target is
    // parsed as the query.
    const auto q = ex.request.target.substr(ex.request.target.find('?') + 1);
    const auto pairs = oauth::parse_query(q);
    std::string location;
    {
      std::lock_guard lock(s->mutex);
      // The query is recorded before any option is applied, so tests see every authorization
      // request, including refused ones.
      s->authorize_queries.push_back(q);
      const std::string redirect = value_of(pairs, "redirect_uri");
      std::string state_value = value_of(pairs, "state");
      const auto& o = s->options;
      if (o.redirect_error) {
        location = redirect + "?error=" + *o.redirect_error + "&error_description=Denied+by+test&state=" + state_value;
      } else {
        const std::string code = s->fresh("code-");
        // Each field is stored exactly as received, to be compared byte for byte at the token
        // endpoint. A missing parameter is stored as "".
        s->codes[code] = {value_of(pairs, "client_id"), value_of(pairs, "code_challenge"), redirect,
                          value_of(pairs, "scope"), value_of(pairs, "resource")};
        // The code is still minted and stored, so only the state the client sees differs.
        if (o.redirect_wrong_state) state_value = "another-attempt";
        location = redirect + "?code=" + code + "&state=" + oauth::form_encode(state_value);
        if (o.send_iss) location += "&iss=" + oauth::form_encode(base + "/");
      }
    }
    Headers redirect_headers{{"location", location}};
    co_await ex.respond(302, std::string(), std::move(redirect_headers));
  });

  service.route("POST", "/token", [s](Exchange& ex) -> asio::awaitable<void> {
    const auto form = oauth::parse_query(ex.request.body);
    const auto [client_id, secret] = client_of(ex.request, form);
    int status = 200;
    std::string body;
    {
      std::lock_guard lock(s->mutex);
      // The body and header are recorded before client authentication, so refused token requests
      // appear in the logs too.
      s->token_bodies.push_back(ex.request.body);
      s->token_auth_headers.push_back(ex.request.header("authorization").value_or(""));
      const auto client = std::find_if(s->clients.begin(), s->clients.end(), [&](const auto& c) { return c.id == client_id; });
      const std::string grant = value_of(form, "grant_type");
      nlohmann::json answer = {{"token_type", "Bearer"}};
      // optional comparison: equal when both are absent or both hold the same text.
      if (client == s->clients.end() || client->secret != secret) {
        status = 401;
        body = error_body("invalid_client");
      } else if (grant == "authorization_code") {
        auto code = s->codes.find(value_of(form, "code"));
        // Every field must match the code's stored values. The PKCE check recomputes the challenge
        // from the verifier and compares it with the one saved at authorization. A resource absent
        // from both requests matches, since both are "".
        if (code == s->codes.end() || code->second.client_id != client_id ||
            code->second.redirect_uri != value_of(form, "redirect_uri") ||
            code->second.challenge != oauth::code_challenge(value_of(form, "code_verifier")) ||
            code->second.resource != value_of(form, "resource")) {
          status = 400;
          body = error_body("invalid_grant");
        } else {
          const std::string refresh = s->fresh("refresh-");
          s->refresh_tokens[refresh] = client_id;
          answer["access_token"] = s->fresh("access-");
          answer["refresh_token"] = refresh;
          if (!code->second.scope.empty()) answer["scope"] = code->second.scope;
          // Erasing the code makes it single-use: a second exchange of the same code gets
          // invalid_grant.
          s->codes.erase(code);
        }
      } else if (grant == "refresh_token") {
        auto it = s->refresh_tokens.find(value_of(form, "refresh_token"));
        // A refresh token is bound to the client it was issued to, and another client's valid
        // token is refused.
        if (it == s->refresh_tokens.end() || it->second != client_id) {
          status = 400;
          body = error_body("invalid_grant");
        } else {
          answer["access_token"] = s->fresh("access-");
          // With rotation, the presented token is erased and a new one is returned. Without it,
          // the answer has no refresh_token and the old token stays usable.
          if (s->options.refresh_answer_has_refresh_token) {
            s->refresh_tokens.erase(it);
            const std::string refresh = s->fresh("refresh-");
            s->refresh_tokens[refresh] = client_id;
            answer["refresh_token"] = refresh;
          }
        }
      } else {
        status = 400;
        body = error_body("unsupported_grant_type");
      }
      if (status == 200) {
        // expires_in is added only to successful answers, and is left out when the option is
        // nullopt.
        if (s->options.expires_in) answer["expires_in"] = *s->options.expires_in;
        body = answer.dump();
      }
    }
    co_await ex.respond(status, body, json_headers());
  });
}

// The trailing slash matches the "issuer" value written into the metadata.
std::string FakeAuthorizationServer::issuer() const { return service_.base_url() + "/"; }
std::string FakeAuthorizationServer::resource_url() const { return service_.base_url() + state->options.resource_path; }

// The route serves the dump taken at this call. Later edits to the public `metadata` member change
// only the copy, not what is served.
void FakeAuthorizationServer::set_metadata(nlohmann::json document) {
  metadata = document;
  service_.route("GET", "/.well-known/oauth-authorization-server", reply(200, document.dump(), json_headers()));
}

void FakeAuthorizationServer::set_resource_document(nlohmann::json document) {
  resource_document = document;
  service_.route("GET", "/.well-known/oauth-protected-resource" + state->options.resource_path,
                 reply(200, document.dump(), json_headers()));
}

}  // namespace corvanelle::test
