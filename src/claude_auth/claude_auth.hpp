// Connecting a Claude platform account: an authorization-code sign-in with PKCE (S256) completed in the
// system browser, whose code the user pastes back. The resulting tokens go to the front end only; nothing
// here stores, seals or logs them.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "external/external.hpp"

namespace corvanelle::claude_auth {

// The platform's fixed pages.
inline constexpr std::string_view authorize_url = "https://claude.com/cai/oauth/authorize";
inline constexpr std::string_view redirect_uri = "https://platform.claude.com/oauth/code/callback";
inline constexpr std::string_view token_url = "https://platform.claude.com/v1/oauth/token";
inline constexpr std::string_view scope = "user:inference";
inline constexpr std::uint64_t requested_lifetime_seconds = 31'536'000;
inline constexpr std::string_view client_id_variable = "CORVANELLE_CLAUDE_CLIENT_ID";

// The sign-in in progress (at most one per process).
struct PendingClaudeSignIn {
  std::string verifier;
  std::string state;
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

// What the commands take from their surroundings; tests replace the parts they need.
struct ClaudeAuthSeams {
  // Hands the authorize URL to the system (blocking; run on the blocking pool). Empty: the launcher given
  // to set_system_launcher.
  external::Launcher launcher;
  // Seconds since 1970-01-01T00:00:00Z. Empty: the system clock.
  std::function<std::int64_t()> unix_now;
  // Bound on the whole token exchange.
  std::chrono::milliseconds exchange_timeout{20'000};
};

// The system's opener (fw::launch_uri in the desktop build), set once by start-up. Programs without a GUI
// backend leave it unset, and a sign-in then fails with "no system opener in this build".
void set_system_launcher(external::Launcher launcher);

// Letters, digits and "-._~" stay; every other byte becomes %XX (upper-case hexadecimal).
std::string encode_query_component(std::string_view text);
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

// Unicode white space (the White_Space property) trimmed from both ends / the pieces between runs of it.
std::string_view trim_unicode_space(std::string_view text);
std::vector<std::string> split_unicode_space(std::string_view text);

// The commands. Errors are the user-facing message strings.
boost::asio::awaitable<std::expected<std::string, std::string>> claude_auth_begin(const ClaudeAuthSeams& seams = {});
boost::asio::awaitable<std::expected<ClaudeTokens, std::string>> claude_auth_complete(std::string pasted,
                                                                                       const ClaudeAuthSeams& seams = {});

// Tests: the sign-in in progress (a copy), and emptying the slot.
std::optional<PendingClaudeSignIn> pending_sign_in_for_tests();
void clear_pending_sign_in_for_tests();

}  // namespace corvanelle::claude_auth
