#include "claude_auth/claude_auth.hpp"

#include <cstdlib>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "corvanelle/build_settings.hpp"
#include "http_syntax/http_syntax.hpp"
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
  static constexpr auto fields =
      std::make_tuple(json::field("access_token", &T::access_token), json::field("refresh_token", &T::refresh_token),
                      json::field("expires_in", &T::expires_in), json::field("scope", &T::scope));
};

namespace corvanelle::claude_auth {
namespace {

void replace_pending(ClaudeSignIns& sign_ins, PendingClaudeSignIn value) {
  std::lock_guard lock(sign_ins.mutex);
  sign_ins.pending = std::move(value);
}

std::optional<PendingClaudeSignIn> take_pending(ClaudeSignIns& sign_ins) {
  std::lock_guard lock(sign_ins.mutex);
  auto out = std::move(sign_ins.pending);
  sign_ins.pending.reset();
  return out;
}

std::int64_t system_unix_now() {
  const auto since = runtime::system_now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : secs;
}

}  // namespace

nlohmann::ordered_json to_json(const ClaudeTokens& tokens) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["access_token"] = tokens.access_token;
  out["refresh_token"] = tokens.refresh_token ? nlohmann::ordered_json(*tokens.refresh_token) : nullptr;
  out["expires_at"] = tokens.expires_at ? nlohmann::ordered_json(*tokens.expires_at) : nullptr;
  out["scopes"] = tokens.scopes;
  return out;
}

std::string claude_client_id() {
  const std::string name(client_id_variable);
  if (const char* value = std::getenv(name.c_str()); value != nullptr && runtime::is_valid_utf8(value)) {
    return value;
  }
  return std::string(build::claude_client_id);
}

std::string build_authorize_url(std::string_view client_id, std::string_view challenge, std::string_view state) {
  return fmt::format(
      "{}?code=true&client_id={}&response_type=code&redirect_uri={}&scope={}&code_challenge={}"
      "&code_challenge_method=S256&state={}",
      authorize_url, http_syntax::percent_encode_component(client_id),
      http_syntax::percent_encode_component(redirect_uri), http_syntax::percent_encode_component(scope), challenge,
      state);
}

PastedCode split_pasted_code(std::string_view pasted) {
  const std::string_view trimmed = runtime::trim_unicode_white_space(pasted);
  const auto hash = trimmed.find('#');
  if (hash == std::string_view::npos) return {std::string(trimmed), std::nullopt};
  return {std::string(runtime::trim_unicode_white_space(trimmed.substr(0, hash))),
          std::string(runtime::trim_unicode_white_space(trimmed.substr(hash + 1)))};
}

boost::asio::awaitable<std::expected<std::string, std::string>> claude_auth_begin(ClaudeSignIns& sign_ins,
                                                                                const ClaudeAuthSeams& seams) {
  auto verifier = oauth::random_urlsafe_token();
  if (!verifier) co_return std::unexpected(verifier.error());
  auto state = oauth::random_urlsafe_token();
  if (!state) co_return std::unexpected(state.error());
  const std::string url = build_authorize_url(claude_client_id(), oauth::code_challenge(*verifier), *state);
  replace_pending(sign_ins, PendingClaudeSignIn{std::move(*verifier), std::move(*state)});

  auto opened = co_await external::open_external_url(url, seams.launcher);
  if (!opened) co_return std::unexpected(opened.error());
  co_return url;
}

boost::asio::awaitable<std::expected<ClaudeTokens, std::string>> claude_auth_complete(ClaudeSignIns& sign_ins,
                                                                                       std::string pasted,
                                                                                       const ClaudeAuthSeams& seams) {
  const PastedCode code = split_pasted_code(pasted);
  if (code.code.empty()) {
    co_return std::unexpected(std::string("that code looks empty \xE2\x80\x94 copy it again from the browser"));
  }
  auto taken = take_pending(sign_ins);
  if (!taken) co_return std::unexpected(std::string("no sign-in in progress \xE2\x80\x94 start again"));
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
  net::ClientConfig config;
  config.ca_file = seams.http.ca_file;
  config.resolve = seams.http.resolve;
  auto client = net::build_client(std::move(config));
  if (!client) co_return std::unexpected(fmt::format("token exchange failed: {}", net::display(client.error())));
  net::Request request;
  request.method = "POST";
  request.url = std::string(token_url);
  request.body = net::JsonBody{body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)};
  request.timeout = seams.exchange_timeout;
  auto response = co_await net::open_stream(*client, std::move(request));
  if (!response) co_return std::unexpected(fmt::format("token exchange failed: {}", net::display(response.error())));
  if (response->status < 200 || response->status > 299) {
    co_return std::unexpected(
        fmt::format("token exchange rejected ({} {})", response->status, net::reason_phrase(response->status)));
  }
  auto text = co_await net::read_body(*response);
  if (!text) co_return std::unexpected(fmt::format("token response was not readable: {}", net::display(text.error())));
  auto answer = json::decode_text<TokenResponse>(*text);
  if (!answer) co_return std::unexpected(fmt::format("token response was not readable: {}", answer.error().to_string()));

  ClaudeTokens tokens;
  tokens.access_token = std::move(answer->access_token);
  tokens.refresh_token = std::move(answer->refresh_token);
  if (answer->expires_in) {
    const std::int64_t now = seams.unix_now ? seams.unix_now() : system_unix_now();
    const auto base = static_cast<std::uint64_t>(now < 0 ? 0 : now);
    // Saturates instead of wrapping round to a time in the past.
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - base;
    tokens.expires_at = *answer->expires_in > room ? std::numeric_limits<std::uint64_t>::max() : base + *answer->expires_in;
  }
  tokens.scopes = runtime::split_unicode_white_space(answer->scope ? std::string_view(*answer->scope) : scope);
  co_return tokens;
}

}  // namespace corvanelle::claude_auth
