// Connecting a Claude platform account: an authorization-code sign-in with PKCE (S256) completed in the
// system browser, whose code the user pastes back. The resulting tokens go to the front end only; nothing
// here stores, seals or logs them.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "external/external.hpp"
#include "net/http.hpp"

namespace corvanelle::claude_auth {

// The platform's fixed pages.
inline constexpr std::string_view authorize_url = "https://claude.com/cai/oauth/authorize";
inline constexpr std::string_view redirect_uri = "https://platform.claude.com/oauth/code/callback";
inline constexpr std::string_view token_url = "https://platform.claude.com/v1/oauth/token";
inline constexpr std::string_view scope = "user:inference";
inline constexpr std::uint64_t requested_lifetime_seconds = 31'536'000;
inline constexpr std::string_view client_id_variable = "CORVANELLE_CLAUDE_CLIENT_ID";

// The sign-in in progress.
struct PendingClaudeSignIn {
  std::string verifier;
  std::string state;
};

// At most one sign-in in progress, held by the application state: a new begin replaces it, a complete takes it.
struct ClaudeSignIns {
  std::mutex mutex;
  std::optional<PendingClaudeSignIn> pending;
};

// The token endpoint's answer as read here.
struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> expires_in;
  std::optional<std::string> scope;
};

// The front end's result of a completed sign-in.
struct ClaudeTokens {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> expires_at;
  std::vector<std::string> scopes;
};
// {"access_token","refresh_token","expires_at","scopes"} in that order.
nlohmann::ordered_json to_json(const ClaudeTokens& tokens);

// What the commands take from their surroundings: the host's opener, and what tests replace.
struct ClaudeAuthSeams {
  // Hands the authorize URL to the system (blocking; run on the blocking pool). Empty: the sign-in fails
  // with "no system opener in this build".
  external::Launcher launcher;
  // Seconds since 1970-01-01T00:00:00Z. Empty: the system clock.
  std::function<std::int64_t()> unix_now;
  // Bound on the whole token exchange.
  std::chrono::milliseconds exchange_timeout{20'000};
  // Test seams of the token exchange's own client (an extra CA, host:port -> loopback).
  net::TestSeams http;
};

// The environment's client id when set and valid UTF-8 (empty included), else the built-in one.
std::string claude_client_id();
// The authorize page's URL for these values, members in their fixed order.
std::string build_authorize_url(std::string_view client_id, std::string_view challenge, std::string_view state);

// What the user pasted, split into the code and the state after the first "#" (both trimmed).
struct PastedCode {
  std::string code;
  std::optional<std::string> state;
};
PastedCode split_pasted_code(std::string_view pasted);


// The commands. Errors are the user-facing message strings.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> claude_auth_begin(
    ClaudeSignIns& sign_ins, const ClaudeAuthSeams& seams);
[[nodiscard]] boost::asio::awaitable<std::expected<ClaudeTokens, std::string>> claude_auth_complete(
    ClaudeSignIns& sign_ins, std::string pasted, const ClaudeAuthSeams& seams);

}  // namespace corvanelle::claude_auth
