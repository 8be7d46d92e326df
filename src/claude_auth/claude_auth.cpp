/*
 * Runs a paste-back OAuth sign-in with PKCE. claude_auth_begin makes a verifier and a state,
 * stores them as the one pending sign-in, builds the authorize URL and opens it through a launcher
 * on the blocking pool. claude_auth_complete reads the code the user pastes, checks its state
 * against the pending one, posts the exchange to the token endpoint and turns the answer into
 * tokens with an absolute expiry. The pending sign-in and the system launcher are process-wide,
 * each behind its own mutex. Begin must run before complete, and a second begin replaces the first
 * one's pending values.
 */
#include "claude_auth/claude_auth.hpp"

#include <cstdlib>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "corvanelle/build_settings.hpp"
#include "json/decode.hpp"
#include "net/http.hpp"
#include "net/status.hpp"
#include "oauth/pkce.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/utf8.hpp"

template <>
struct corvanelle::json::Record<corvanelle::claude_auth::TokenResponse> {
  using T = corvanelle::claude_auth::TokenResponse;
  static constexpr std::string_view name = "TokenResponse";
  static constexpr bool array_form = false;
  // refresh_token, expires_in and scope are read as optional later on, while access_token is
  // always moved into the result.
  static constexpr auto fields =
      std::make_tuple(json::field("access_token", &T::access_token), json::field("refresh_token", &T::refresh_token),
                      json::field("expires_in", &T::expires_in), json::field("scope", &T::scope));
};

namespace corvanelle::claude_auth {
namespace {

std::mutex launcher_mutex;
// Set through set_system_launcher and read through current_system_launcher, which copies it under
// the lock so the caller runs it without holding the mutex.
external::Launcher system_launcher;

external::Launcher current_system_launcher() {
  std::lock_guard lock(launcher_mutex);
  return system_launcher;
}

std::mutex pending_mutex;
// Holds at most one sign-in: begin overwrites it and complete consumes it.
std::optional<PendingClaudeSignIn> pending;

void replace_pending(PendingClaudeSignIn value) {
  std::lock_guard lock(pending_mutex);
  pending = std::move(value);
}

std::optional<PendingClaudeSignIn> take_pending() {
  std::lock_guard lock(pending_mutex);
  // Moving out of an optional leaves it engaged with a moved-from value, so the reset is what
  // actually empties the slot.
  auto out = std::move(pending);
  pending.reset();
  return out;
}

// Decodes one UTF-8 sequence at `i` (the text is known valid or treated byte-wise when not).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  // Continuation bytes are not checked. Example: E2 80 94 gives n=3, then cp = 0xE2 & 0x0F = 0x02,
  // then (0x02<<6)|0x00 = 0x80, then (0x80<<6)|0x14 = 0x2014. A lone continuation byte or a
  // truncated sequence gives U+FFFD with len 1, so callers always advance by at least one byte.
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  if (n == 1 || i + n > s.size()) {
    len = 1;
    return 0xFFFD;
  }
  char32_t cp = b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  len = n;
  return cp;
}

bool is_unicode_space(char32_t c) {
  // Tab through carriage return, space, next-line, no-break space and the other Unicode space
  // separators, line and paragraph separators.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::int64_t system_unix_now() {
  const auto since = runtime::system_now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before the epoch counts as zero.
  return secs < 0 ? 0 : secs;
}

}  // namespace

void set_system_launcher(external::Launcher launcher) {
  std::lock_guard lock(launcher_mutex);
  system_launcher = std::move(launcher);
}

// A missing refresh token or expiry is written as JSON null rather than left out, and ordered_json
// keeps the keys in insertion order.
nlohmann::ordered_json to_json(const ClaudeTokens& tokens) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["access_token"] = tokens.access_token;
  out["refresh_token"] = tokens.refresh_token ? nlohmann::ordered_json(*tokens.refresh_token) : nullptr;
  out["expires_at"] = tokens.expires_at ? nlohmann::ordered_json(*tokens.expires_at) : nullptr;
  out["scopes"] = tokens.scopes;
  return out;
}

// Byte-wise percent-encoding that keeps only the unreserved set. Example: "a b/é" becomes
// "a%20b%2F%C3%A9", with uppercase hex digits.
std::string encode_query_component(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0x0F]);
    }
  }
  return out;
}

std::string claude_client_id() {
  const std::string name(client_id_variable);
  // The environment variable overrides the built-in client id only when its value is valid UTF-8.
  if (const char* value = std::getenv(name.c_str()); value != nullptr && runtime::is_valid_utf8(value)) {
    return value;
  }
  return std::string(build::claude_client_id);
}

// client_id, redirect_uri and scope are encoded, but challenge and state go in as given, so
// callers must pass values that are already URL-safe.
std::string build_authorize_url(std::string_view client_id, std::string_view challenge, std::string_view state) {
  return fmt::format(
      "{}?code=true&client_id={}&response_type=code&redirect_uri={}&scope={}&code_challenge={}"
      "&code_challenge_method=S256&state={}",
      authorize_url, encode_query_component(client_id), encode_query_component(redirect_uri),
      encode_query_component(scope), challenge, state);
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t len = 0;
    if (!is_unicode_space(decode_at(text, start, len))) break;
    start += len;
  }
  std::size_t end = start;
  for (std::size_t i = start; i < text.size();) {
    std::size_t len = 0;
    if (!is_unicode_space(decode_at(text, i, len))) end = i + len;
    i += len;
  }
  return text.substr(start, end - start);
}

// A run of spaces makes one break, and leading or trailing spaces add no empty pieces, so "a  b\tc
// " gives ["a","b","c"]. Invalid bytes decode to U+FFFD, which is not a space, so they are kept
// byte by byte.
std::vector<std::string> split_unicode_space(std::string_view text) {
  std::vector<std::string> out;
  std::string piece;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    if (is_unicode_space(decode_at(text, i, len))) {
      if (!piece.empty()) out.push_back(std::move(piece));
      // Resets the moved-from string before new bytes are appended.
      piece.clear();
    } else {
      piece.append(text.substr(i, len));
    }
    i += len;
  }
  if (!piece.empty()) out.push_back(std::move(piece));
  return out;
}

// Splits at the first '#': " abc#xyz \n" gives code "abc" and state "xyz". Without '#' the state
// is nullopt, and "abc#" gives an empty state, which complete treats like no state.
PastedCode split_pasted_code(std::string_view pasted) {
  const std::string_view trimmed = trim_unicode_space(pasted);
  const auto hash = trimmed.find('#');
  if (hash == std::string_view::npos) return {std::string(trimmed), std::nullopt};
  return {std::string(trim_unicode_space(trimmed.substr(0, hash))),
          std::string(trim_unicode_space(trimmed.substr(hash + 1)))};
}

boost::asio::awaitable<std::expected<std::string, std::string>> claude_auth_begin(const ClaudeAuthSeams& seams) {
  auto verifier = oauth::random_urlsafe_token();
  if (!verifier) co_return std::unexpected(verifier.error());
  auto state = oauth::random_urlsafe_token();
  if (!state) co_return std::unexpected(state.error());
  const std::string url = build_authorize_url(claude_client_id(), oauth::code_challenge(*verifier), *state);
  // Stored before the opener runs, so the pending sign-in stays even when opening fails. A failed
  // token draw returns earlier and leaves any older pending untouched.
  replace_pending(PendingClaudeSignIn{std::move(*verifier), std::move(*state)});

  // The opener blocks: it runs on the blocking pool while this task waits.
  external::Launcher launcher = seams.launcher ? seams.launcher : current_system_launcher();
  // A build with no opener gets one that always fails, so the error takes the same path as a
  // failed launch.
  if (!launcher) {
    launcher = [](std::string_view) -> std::expected<void, std::string> {
      return std::unexpected(std::string("no system opener in this build"));
    };
  }
  // The task owns its own copy of the URL and launcher, because it runs on another thread while
  // this frame waits.
  auto open_task = [launcher = std::move(launcher), copy = url]() -> std::expected<void, std::string> {
    return external::open_external_url(copy, launcher);
  };
  std::expected<void, std::string> opened;
  try {
    opened = co_await runtime::run_blocking(std::move(open_task));
  } catch (const std::exception& e) {
    co_return std::unexpected(fmt::format("opener task failed: {}", e.what()));
  }
  if (!opened) co_return std::unexpected(opened.error());
  co_return url;
}

boost::asio::awaitable<std::expected<ClaudeTokens, std::string>> claude_auth_complete(std::string pasted,
                                                                                       const ClaudeAuthSeams& seams) {
  const PastedCode code = split_pasted_code(pasted);
  // Checked before take_pending, so a blank paste keeps the sign-in in progress.
  if (code.code.empty()) {
    co_return std::unexpected(std::string("that code looks empty \xE2\x80\x94 copy it again from the browser"));
  }
  // From here on the pending sign-in is consumed, so any later failure, including a state
  // mismatch, needs a new begin.
  auto taken = take_pending();
  if (!taken) co_return std::unexpected(std::string("no sign-in in progress \xE2\x80\x94 start again"));
  // Only a present, non-empty state is compared; a bare code without "#state" is accepted.
  if (code.state && !code.state->empty() && *code.state != taken->state) {
    co_return std::unexpected(std::string("that code is from a different sign-in \xE2\x80\x94 start again"));
  }

  const std::string client_id = claude_client_id();
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["client_id"] = client_id;
  body["code"] = code.code;
  body["code_verifier"] = taken->verifier;
  body["expires_in"] = requested_lifetime_seconds;
  body["grant_type"] = "authorization_code";
  body["redirect_uri"] = redirect_uri;
  body["state"] = taken->state;

  // A client of its own with the library's defaults: none of the service's headers go to the platform.
  auto client = net::build_client(net::ClientConfig{});
  if (!client) co_return std::unexpected(fmt::format("token exchange failed: {}", net::display(client.error())));
  net::Request request;
  request.method = "POST";
  request.url = std::string(token_url);
  // Compact dump with ensure_ascii off; the replace handler substitutes invalid UTF-8 instead of
  // throwing.
  request.body = net::JsonBody{body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)};
  request.timeout = seams.exchange_timeout;
  auto response = co_await net::open_stream(*client, std::move(request));
  if (!response) co_return std::unexpected(fmt::format("token exchange failed: {}", net::display(response.error())));
  // A non-2xx answer is reported with its status and reason phrase, and its body is never read.
  if (response->status < 200 || response->status > 299) {
    co_return std::unexpected(
        fmt::format("token exchange rejected ({} {})", response->status, net::reason_phrase(response->status)));
  }
  std::string text;
  while (true) {
    auto chunk = co_await response->next_chunk();
    if (!chunk) {
      co_return std::unexpected(fmt::format("token response was not readable: {}", net::display(chunk.error())));
    }
    // An error ends the exchange; an empty chunk result marks the end of the body.
    if (!*chunk) break;
    text += **chunk;
  }
  auto answer = json::decode_text<TokenResponse>(text);
  if (!answer) co_return std::unexpected(fmt::format("token response was not readable: {}", answer.error().to_string()));

  ClaudeTokens tokens;
  tokens.access_token = std::move(answer->access_token);
  tokens.refresh_token = std::move(answer->refresh_token);
  // expires_at is set only when the answer gives expires_in, which counts seconds from now.
  if (answer->expires_in) {
    const std::int64_t now = seams.unix_now ? seams.unix_now() : system_unix_now();
    const auto base = static_cast<std::uint64_t>(now < 0 ? 0 : now);
    // Saturates instead of wrapping round to a time in the past.
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - base;
    // Example: now 1000 and expires_in 3600 give 4600. An expires_in larger than max − 1000 gives
    // max.
    tokens.expires_at = *answer->expires_in > room ? std::numeric_limits<std::uint64_t>::max() : base + *answer->expires_in;
  }
  // Falls back to the requested scope string when the answer has no scope.
  tokens.scopes = split_unicode_space(answer->scope ? std::string_view(*answer->scope) : scope);
  co_return tokens;
}

std::optional<PendingClaudeSignIn> pending_sign_in_for_tests() {
  std::lock_guard lock(pending_mutex);
  // Returns a copy and leaves the pending sign-in in place.
  return pending;
}

// Empties the slot through take_pending and discards the value.
void clear_pending_sign_in_for_tests() { take_pending(); }

}  // namespace corvanelle::claude_auth
