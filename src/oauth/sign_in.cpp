/*
 * Runs one OAuth sign-in for a local server from start to finish. It parses the server URL, binds
 * the loopback listener and discovers the metadata, retrying on the local network when discovery
 * only guessed. It then picks scopes, registers a client, builds the link with PKCE and a state,
 * opens the browser and awaits the redirect, exchanges the code and stores the credentials. One
 * steady-clock deadline bounds the whole attempt: stopped checks it and the cancel signal after
 * each network step, and bounded races the browser and redirect waits against it.
 */
#include "oauth/sign_in.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>

#include "oauth/credential_store.hpp"
#include "oauth/discovery.hpp"
#include "oauth/fetch.hpp"
#include "oauth/listener.hpp"
#include "oauth/pkce.hpp"
#include "oauth/registration.hpp"
#include "oauth/text.hpp"
#include "oauth/token.hpp"
#include "oauth/www_authenticate.hpp"
#include "runtime/cancel.hpp"
#include "runtime/clock.hpp"
#include "runtime/log.hpp"

namespace corvanelle::oauth {
namespace {

// The log target of this file's records.
const runtime::Logger logger = runtime::module_logger("app_lib::local_mcp::oauth");

using Clock = std::chrono::steady_clock;

// Tells callers which limit ended a bounded wait, so they can choose between the cancelled and the
// timed-out messages.
enum class Stop { cancelled, deadline };

// Runs `op` until it ends, the cancel signal fires (or its sender is gone) or the deadline passes; the
// cancel signal is looked at first, then the deadline, before the operation starts. An operation that ends as
// the signal fires counts as cancelled.
template <class T>
asio::awaitable<std::expected<T, Stop>> bounded(asio::awaitable<T> op, const runtime::CancelReceiver& cancel,
                                                Clock::time_point deadline) {
  if (cancel.is_cancelled()) co_return std::unexpected(Stop::cancelled);
  if (Clock::now() >= deadline) co_return std::unexpected(Stop::deadline);
  auto r = co_await runtime::race_until(std::move(op), deadline, cancel);
  const auto* ended = std::get_if<runtime::Ended>(&r);
  // first_flag is taken to mean the cancel side won the race, and any other Ended value is treated
  // as the deadline.
  if (cancel.is_cancelled() || (ended && *ended == runtime::Ended::first_flag)) co_return std::unexpected(Stop::cancelled);
  if (ended) co_return std::unexpected(Stop::deadline);
  // Index 0 of the variant holds the operation's own result.
  co_return std::move(std::get<0>(r));
}

// Keeps the listener's port open exactly as long as the attempt.
struct ListenerGuard {
  RedirectListener listener;
  ~ListenerGuard() {
    if (listener.acceptor) {
      // Closing with an error_code keeps the destructor from throwing, including when the acceptor
      // was already closed after the redirect wait.
      boost::system::error_code ignored;
      listener.acceptor->close(ignored);
    }
  }
};

bool iss_parameter_supported(const AuthorizationServerMetadata& m) {
  const auto it = m.extra.find("authorization_response_iss_parameter_supported");
  // Only a JSON boolean true counts; a string "true" or a missing member leaves the issuer
  // parameter optional.
  return it != m.extra.end() && it->is_boolean() && it->get<bool>();
}

std::string count_of(long long n, std::string_view unit) { return fmt::format("{} {}{}", n, unit, n == 1 ? "" : "s"); }

}  // namespace

std::string sign_in_timed_out_after(std::chrono::milliseconds waited) {
  // The wait is rounded to the nearest second, with a minimum of 1: 1499 ms gives 1 second, 1500
  // ms gives 2, and 0 ms gives 1.
  const long long seconds = std::max<long long>(1, (waited.count() + 500) / 1000);
  std::string wait = seconds < 120 ? count_of(seconds, "second") : count_of(seconds / 60, "minute");
  // From 120 seconds up, the wait is shown in minutes plus any leftover seconds: 150 s reads "2
  // minutes 30 seconds", 180 s reads "3 minutes", and 119 s stays "119 seconds".
  if (seconds >= 120 && seconds % 60 != 0) wait += " " + count_of(seconds % 60, "second");
  return fmt::format("sign-in timed out \xE2\x80\x94 no response from the browser within {}", wait);
}

std::vector<std::string> choose_scopes(const std::vector<std::string>& granted, const std::vector<std::string>& challenge,
                                       const std::vector<std::string>& resource,
                                       const AuthorizationServerMetadata& metadata) {
  std::vector<std::string> out;
  // Granted scopes come first, then the challenge's, then the resource's, keeping only first
  // occurrences, so ["a","b"] and ["b","c"] give ["a","b","c"].
  for (const auto* list : {&granted, &challenge, &resource}) {
    for (const auto& s : *list)
      if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  }
  // When no source gives any scope, every scope the server advertises is requested, or none when
  // it lists none.
  if (out.empty()) return metadata.scopes_supported.value_or(std::vector<std::string>{});
  const auto& supported = metadata.scopes_supported;
  // offline_access is appended only when scopes were chosen, the server lists it and the list does
  // not already contain it.
  if (supported && std::find(out.begin(), out.end(), "offline_access") == out.end() &&
      std::find(supported->begin(), supported->end(), "offline_access") != supported->end()) {
    out.push_back("offline_access");
  }
  return out;
}

std::string authorization_link(const AuthorizationServerMetadata& metadata, const std::string& client_id,
                               const std::string& state, const std::string& challenge, const std::string& redirect_uri,
                               const std::vector<std::string>& scopes, const std::string& resource) {
  std::vector<std::pair<std::string, std::string>> params = {
      {"response_type", "code"},  {"client_id", client_id},         {"state", state},
      {"code_challenge", challenge}, {"code_challenge_method", "S256"}, {"redirect_uri", redirect_uri},
  };
  if (!scopes.empty()) params.emplace_back("scope", join_scopes(scopes));
  // resource is always sent, while scope is left out when the list is empty.
  params.emplace_back("resource", resource);
  const std::string& endpoint = metadata.authorization_endpoint;
  const char joiner = endpoint.find('?') == std::string::npos ? '?' : '&';
  return endpoint + joiner + form_encode(params);
}

asio::awaitable<std::expected<SignInResult, std::string>> oauth_sign_in(SignInRequest request) {
  using Failure = std::unexpected<std::string>;
  const auto& t = request.timings;
  const Clock::time_point deadline = Clock::now() + t.overall;
  // A caller-supplied clock replaces the system time that is passed to the code exchange.
  auto now = request.now ? request.now : [] { return runtime::system_now(); };
  Fetcher fetcher;
  const auto stopped = [&]() -> std::optional<std::string> {
    if (request.cancel.is_cancelled()) return std::string(sign_in_cancelled);
    // Besides the clock, the fetcher's shared deadline_reached flag also ends the attempt as a
    // server timeout; the local-network fetcher shares this same flag.
    if (Clock::now() >= deadline || fetcher.deadline_reached->load()) return std::string(sign_in_server_timed_out);
    return std::nullopt;
  };

  // 1-2: the server's URL, then the listener, so that a browser that answers early is queued.
  auto server = url::parse(request.server_url);
  if (!server) co_return Failure(fmt::format("bad server url: {}", server.error()));
  auto bound = bind_redirect_listener(co_await asio::this_coro::executor);
  if (!bound) co_return Failure(fmt::format("cannot open a loopback port for the sign-in redirect: {}", bound.error()));
  // The guard holds a copy that shares the acceptor, so the port closes whenever this coroutine
  // returns, on any path.
  ListenerGuard guard{*bound};
  const std::string redirect_uri = redirect_uri_for(bound->port);

  // 3-4: the attempt's own client and credential cell.
  const net::ClientConfig& base = net::client_config(request.client);
  fetcher.server_url = *server;
  fetcher.timeout = t.request_timeout;
  fetcher.deadline = deadline;
  fetcher.cancel = request.cancel;
  auto client = guarded_client(base, *server, fetcher.refused);
  if (!client) co_return Failure(fmt::format("auth setup failed: {}", client.error()));
  fetcher.client = std::move(*client);
  // The store belongs to this attempt only, and the result carries the credentials as they read
  // back from it.
  const MemoryCredentialStore store{new_credential_cell()};

  // 5-7: discovery.
  std::optional<BearerChallenge> challenge;
  if (request.www_authenticate) challenge = read_bearer_challenge(*request.www_authenticate);
  std::optional<url::Url> challenge_url;
  if (challenge && challenge->resource_metadata) challenge_url = resolve_url(*server, *challenge->resource_metadata);
  auto discovery = co_await discover_metadata(fetcher, challenge_url);
  if (auto s = stopped()) co_return Failure(*s);
  if (!discovery) co_return Failure(fmt::format("could not discover the server's sign-in settings: {}", discovery.error()));
  // When discovery only guessed the endpoints, a second search runs with the shorter LAN timeouts.
  // Its result replaces the guess, and otherwise the guess is kept with a warning.
  if (discovery->guessed) {
    Fetcher lan;
    lan.server_url = *server;
    lan.timeout = t.lan_request_timeout;
    lan.deadline = deadline;
    lan.cancel = request.cancel;
    lan.deadline_reached = fetcher.deadline_reached;
    net::ClientConfig lan_config;  // the client's defaults: no user agent or other headers of the local-MCP client
    lan_config.connect_timeout = t.lan_connect_timeout;
    lan_config.ca_file = base.ca_file;
    lan_config.resolve = base.resolve;
    lan_config.address_filter = base.address_filter;
    // A failed LAN client setup is not fatal: found stays empty and the guessed metadata is used.
    auto lan_client = guarded_client(std::move(lan_config), *server, lan.refused);
    std::optional<AuthorizationServerMetadata> found;
    if (lan_client) {
      lan.client = std::move(*lan_client);
      found = co_await discover_on_local_network(lan, challenge_url);
    }
    if (auto s = stopped()) co_return Failure(*s);
    if (found) {
      discovery->metadata = std::move(*found);
    } else {
      logger->warn("local-mcp oauth: no OAuth metadata found for {}; using legacy endpoint guesses",
                   server->host.value_or(""));
    }
  }
  const AuthorizationServerMetadata metadata = std::move(discovery->metadata);

  // 8-9: scopes and registration.
  const auto scopes = choose_scopes({}, challenge ? challenge->scopes : std::vector<std::string>{},
                                    discovery->resource_scopes, metadata);
  auto registration = co_await register_client(fetcher, metadata, redirect_uri, scopes);
  if (auto s = stopped()) co_return Failure(*s);
  if (!registration) {
    // Both forms of the unsupported-registration error become the same fixed message, without the
    // "client registration failed" prefix.
    if (registration.error().find("not supported") != std::string::npos ||
        registration.error() == "this server does not support dynamic client registration") {
      co_return Failure("this server does not support dynamic client registration");
    }
    co_return Failure(fmt::format("client registration failed: {}", registration.error()));
  }

  // 10-11: the link, with this attempt's verifier and state.
  auto pkce = new_pkce();
  if (!pkce) co_return Failure(fmt::format("could not build the sign-in link: {}", pkce.error()));
  auto state = random_urlsafe_token(16);
  if (!state) co_return Failure(fmt::format("could not build the sign-in link: {}", state.error()));
  // When no resource was discovered, the server URL's own text becomes the resource parameter.
  const std::string resource = discovery->resource.value_or(server->href());
  const std::string link = authorization_link(metadata, registration->client_id, *state, pkce->challenge, redirect_uri,
                                              scopes, resource);
  auto parsed_link = url::parse(link);
  if (!parsed_link || (parsed_link->scheme != "http" && parsed_link->scheme != "https")) {
    co_return Failure(fmt::format("could not build the sign-in link: {}",
                                  parsed_link ? "the authorization endpoint is not an http(s) address" : parsed_link.error()));
  }
  // The state is read back from the parsed link, so the listener waits for exactly the value the
  // browser will return after encoding and decoding.
  const auto link_state = find_query_value(parse_query(parsed_link->query.value_or("")), "state");
  if (!link_state) co_return Failure("sign-in link carries no state parameter");

  // 12-14: the browser, then the redirect.
  if (!request.open_browser) co_return Failure("no browser to open the sign-in page");
  // Named awaitables: g++ 12 mishandles prvalue arguments of a coroutine built inside a co_await expression.
  auto open = request.open_browser(link);
  auto opened = co_await bounded(std::move(open), request.cancel, deadline);
  if (!opened) {
    co_return Failure(opened.error() == Stop::cancelled ? std::string(sign_in_cancelled) : std::string(sign_in_server_timed_out));
  }
  // The outer expected is the race's outcome, and the inner one is the browser opener's own
  // result.
  if (!*opened) co_return Failure(opened->error());
  // The browser gets its full wait unless the overall deadline comes first; the message says which wait it had.
  const Clock::time_point opened_at = Clock::now();
  // Suppose browser_wait is 5 minutes and 2 minutes remain before the overall deadline: cut_short
  // is true and the wait ends at the deadline.
  const bool cut_short = deadline < opened_at + t.browser_wait;
  const Clock::time_point wait_until = cut_short ? deadline : opened_at + t.browser_wait;
  auto wait = await_redirect(guard.listener, *link_state, t.listener_read_deadline);
  auto redirect = co_await bounded(std::move(wait), request.cancel, wait_until);
  // The port is closed as soon as the wait ends, before the exchange, so no further browser
  // request is accepted.
  guard.listener.acceptor->close();
  if (!redirect) {
    if (redirect.error() == Stop::cancelled) co_return Failure(std::string(sign_in_cancelled));
    // A full browser wait ends with the fixed message, while a shortened one states how long it
    // actually waited.
    if (!cut_short) co_return Failure(std::string(sign_in_timed_out));
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(wait_until - opened_at);
    co_return Failure(sign_in_timed_out_after(waited));
  }
  if (!*redirect) co_return Failure(redirect->error());
  CallbackParams callback = std::move(**redirect);

  // 15-17: the state, the issuer, the exchange, the credentials read back.
  if (callback.state != *link_state) {
    co_return Failure("sign-in response did not match this sign-in attempt (state mismatch)");
  }
  if (callback.iss) {
    // A returned issuer must equal the metadata's issuer, and when the metadata names no issuer,
    // any iss fails.
    if (!metadata.issuer || *callback.iss != *metadata.issuer) {
      co_return Failure("token exchange failed: the redirect names another issuer than the authorization server");
    }
  } else if (iss_parameter_supported(metadata)) {
    co_return Failure("token exchange failed: the redirect carries no issuer");
  }
  CodeGrant grant;
  grant.code = std::move(callback.code);
  grant.verifier = pkce->verifier;
  grant.redirect_uri = redirect_uri;
  grant.client_id = registration->client_id;
  grant.client_secret = registration->client_secret;
  grant.resource = resource;
  grant.requested_scopes = scopes;
  auto credentials = co_await exchange_code(fetcher, metadata, std::move(grant), now());
  if (auto s = stopped()) co_return Failure(*s);
  if (!credentials) co_return Failure(fmt::format("token exchange failed: {}", display(credentials.error())));
  co_await store.save(std::move(*credentials));
  auto saved = co_await store.load();
  // Success requires the credentials to read back from the store, not just the exchange to
  // succeed.
  if (!saved) co_return Failure("token exchange stored no credentials");
  co_return SignInResult{std::move(*saved), metadata};
}

}  // namespace corvanelle::oauth
