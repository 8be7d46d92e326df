// The browser sign-in for one local MCP server: find its authorization server, register the desktop client,
// open the authorization page in the browser, receive the redirect on the loopback listener and exchange the
// code. It returns the credentials and the metadata to store; nothing is stored here.
//
// Every step races the cancel signal and one overall deadline; the browser gets `browser_wait` from the
// moment its page was opened. Every fetch goes through a client that follows no redirect, refuses the
// special-purpose address classes at connect time and caps each answer (oauth/fetch.hpp).
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "net/http.hpp"
#include "oauth/types.hpp"
#include "runtime/cancel.hpp"

namespace corvanelle::oauth {

namespace asio = boost::asio;

struct SignInTimings {
  std::chrono::milliseconds browser_wait{300'000};      // from the opening of the page
  std::chrono::milliseconds overall{420'000};           // the whole attempt
  std::chrono::milliseconds request_timeout{30'000};    // each fetch
  std::chrono::milliseconds listener_read_deadline{10'000};
  std::chrono::milliseconds lan_connect_timeout{5'000};
  std::chrono::milliseconds lan_request_timeout{10'000};
};

// Opens the authorization page (the system browser; tests play the browser). Its error text is the result.
using OpenBrowser = std::function<asio::awaitable<std::expected<void, std::string>>(std::string url)>;

struct SignInRequest {
  net::Client client;                              // the local-MCP client: settings of the sign-in's own clients
  std::string server_url;
  std::optional<std::string> www_authenticate;     // the last challenge the server sent
  OpenBrowser open_browser;
  runtime::CancelReceiver cancel;
  std::function<std::chrono::system_clock::time_point()> now;  // empty: the runtime's clock
  SignInTimings timings;
};

struct SignInResult {
  OAuthCredentials credentials;
  AuthorizationServerMetadata metadata;
};

// The failure texts the user sees (the first three are the ones a retry may fix by itself).
inline constexpr std::string_view sign_in_cancelled = "sign-in cancelled";
inline constexpr std::string_view sign_in_timed_out =
    "sign-in timed out \xE2\x80\x94 no response from the browser within 5 minutes";
inline constexpr std::string_view sign_in_server_timed_out =
    "sign-in timed out \xE2\x80\x94 the server did not answer in time";
// The text of a browser wait that the attempt's overall deadline cut short, with the wait the browser had,
// in whole seconds: "within 90 seconds", "within 2 minutes 30 seconds" (seconds alone below two minutes).
// Five minutes give sign_in_timed_out.
std::string sign_in_timed_out_after(std::chrono::milliseconds waited);

asio::awaitable<std::expected<SignInResult, std::string>> oauth_sign_in(SignInRequest request);

// The scopes to ask for: the granted ones, the challenge's and the protected resource's, in order without
// repeats; else the metadata's "scopes_supported"; "offline_access" appended when the list is not empty and
// the metadata supports it.
std::vector<std::string> choose_scopes(const std::vector<std::string>& granted, const std::vector<std::string>& challenge,
                                       const std::vector<std::string>& resource,
                                       const AuthorizationServerMetadata& metadata);

// The authorization link: the endpoint with response_type, client_id, state, code_challenge,
// code_challenge_method, redirect_uri, scope (when any) and resource appended, form-encoded.
std::string authorization_link(const AuthorizationServerMetadata& metadata, const std::string& client_id,
                               const std::string& state, const std::string& challenge, const std::string& redirect_uri,
                               const std::vector<std::string>& scopes, const std::string& resource);

}  // namespace corvanelle::oauth
