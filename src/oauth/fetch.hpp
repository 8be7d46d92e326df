// The sign-in's requests: a client derived from the caller's that follows no redirect and judges every
// address it connects to, a URL check before each request, a time bound and a size cap on each answer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "net/http.hpp"
#include "runtime/cancel.hpp"
#include "url/url.hpp"

namespace corvanelle::oauth {

namespace asio = boost::asio;

inline constexpr std::uint64_t max_answer_bytes = 256 * 1024;

// The last address the guarded client refused (shared with its filter, which runs on the client's thread).
struct RefusedAddresses {
  std::mutex mutex;
  std::optional<std::string> last;
};

struct Fetcher {
  net::Client client;                        // a guarded client (below)
  url::Url server_url;                       // the server the sign-in is for: the policy judges against it
  std::chrono::milliseconds timeout{30'000};  // each request
  std::optional<std::chrono::steady_clock::time_point> deadline;  // the attempt's; requests end by then
  runtime::CancelReceiver cancel;
  std::shared_ptr<RefusedAddresses> refused = std::make_shared<RefusedAddresses>();
  // Set when a request ran out of time because the attempt's deadline cut its time-out short.
  std::shared_ptr<std::atomic<bool>> deadline_reached = std::make_shared<std::atomic<bool>>(false);
};

// A client like `base` (its time-outs, user agent, headers, test seams) with redirects off and an address
// filter that admits, for a sign-in for `server_url`, only what `allow_connect_address` admits (and nothing
// that `base` already refused).
[[nodiscard]] std::expected<net::Client, std::string> guarded_client(net::ClientConfig config, url::Url server_url,
                                                                     std::shared_ptr<RefusedAddresses> refused);

// Sends one request after `check_fetch_url`; the answer is capped at `max_answer_bytes`. A 3xx answer is
// returned as it is (nothing is followed). Errors are one-line texts; a transport error names the endpoint's URL
// (metadata, registration or token endpoint: codes, verifiers and secrets travel in bodies, never in these URLs).
asio::awaitable<std::expected<net::Response, std::string>> fetch(const Fetcher& fetcher, net::Request request);

// A GET with "Accept: application/json" and no credential.
asio::awaitable<std::expected<net::Response, std::string>> fetch_json(const Fetcher& fetcher, std::string url);

}  // namespace corvanelle::oauth
