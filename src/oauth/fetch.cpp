/*
 * Builds the sign-in's guarded client and sends its requests. The client's address filter records
 * each refused address in the shared RefusedAddresses. fetch clears that record before sending and
 * reads it after a connect failure, so the error names the refused address instead of a plain
 * transport error. Each request gets the fetcher's time-out, shortened to what remains of the
 * attempt's deadline.
 */
#include "oauth/fetch.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "oauth/policy.hpp"

namespace corvanelle::oauth {

std::expected<net::Client, std::string> guarded_client(net::ClientConfig config, url::Url server_url,
                                                       std::shared_ptr<RefusedAddresses> refused) {
  // Redirects are off, so each 3xx reaches the caller instead of being followed.
  config.redirect = net::NoRedirects{};
  config.address_filter = [previous = std::move(config.address_filter), server_url = std::move(server_url),
                           refused = std::move(refused)](std::string_view host, std::string_view address) {
    // Both the policy and any filter already in the config must admit the address; a refusal by
    // either is recorded as the last refused address.
    if (allow_connect_address(server_url, host, address) && (!previous || previous(host, address))) return true;
    std::lock_guard lock(refused->mutex);
    refused->last = std::string(address);
    return false;
  };
  auto client = net::build_client(std::move(config));
  if (!client) return std::unexpected(net::display(client.error()));
  return std::move(*client);
}

asio::awaitable<std::expected<net::Response, std::string>> fetch(const Fetcher& fetcher, net::Request request) {
  auto target = url::parse(request.url);
  if (!target) co_return std::unexpected(fmt::format("not a valid URL: {}", target.error()));
  if (auto ok = check_fetch_url(fetcher.server_url, *target); !ok) co_return std::unexpected(ok.error());
  auto timeout = fetcher.timeout;
  bool cut_by_deadline = false;
  if (fetcher.deadline) {
    // Rounded up to whole milliseconds, so 2.3 ms left gives 3 ms. A deadline already passed gives
    // zero or less, which is clamped to 1 ms below.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*fetcher.deadline - std::chrono::steady_clock::now());
    if (left < timeout) {
      timeout = std::max(left, std::chrono::milliseconds(1));
      cut_by_deadline = true;
    }
  }
  request.timeout = timeout;
  request.max_body_size = max_answer_bytes;
  {
    // Cleared first so that a refusal left by an earlier request is not reported for this one.
    std::lock_guard lock(fetcher.refused->mutex);
    fetcher.refused->last.reset();
  }
  auto response = co_await net::send(fetcher.client, std::move(request), &fetcher.cancel);
  if (!response) {
    // Only a time-out that the deadline shortened sets deadline_reached; one within the fetcher's
    // own time-out does not.
    if (cut_by_deadline && std::holds_alternative<net::Timeout>(response.error())) fetcher.deadline_reached->store(true);
    if (std::holds_alternative<net::Connect>(response.error())) {
      std::lock_guard lock(fetcher.refused->mutex);
      // A connect failure with a recorded refusal is reported as that refusal.
      if (fetcher.refused->last) co_return std::unexpected(fmt::format("refusing the address {}", *fetcher.refused->last));
    }
    co_return std::unexpected(net::display(response.error()));
  }
  co_return std::move(*response);
}

asio::awaitable<std::expected<net::Response, std::string>> fetch_json(const Fetcher& fetcher, std::string url) {
  net::Request request;
  request.url = std::move(url);
  request.headers.push_back({"Accept", "application/json"});
  co_return co_await fetch(fetcher, std::move(request));
}

}  // namespace corvanelle::oauth
