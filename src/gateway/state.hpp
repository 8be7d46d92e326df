// The gateway's shared state: the configured upstreams, the session's tokens and the image client.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "gateway/error.hpp"
#include "net/http.hpp"
#include "runtime/async_lock.hpp"

namespace corvanelle::gateway {

// A value behind an asynchronous reader-writer lock.
template <class T>
struct Locked {
  runtime::AsyncRwLock lock;
  T value{};
};

enum class UpstreamHost { auth = 0, api = 1 };

struct GatewayUpstream {
  std::string base;  // the origin as given, trailing slashes removed
  net::Client client;
};

// Auth first, api second.
struct GatewayUpstreams {
  std::array<GatewayUpstream, 2> entries;
  const GatewayUpstream& operator[](UpstreamHost h) const { return entries[static_cast<std::size_t>(h)]; }
};

struct GatewayState {
  explicit GatewayState(net::Client image, net::TestSeams seams = {})
      : image_client(std::move(image)), http_seams(std::move(seams)) {}

  std::shared_ptr<Locked<std::optional<GatewayUpstreams>>> upstreams =
      std::make_shared<Locked<std::optional<GatewayUpstreams>>>();
  std::shared_ptr<Locked<std::optional<std::string>>> bearer = std::make_shared<Locked<std::optional<std::string>>>();
  std::shared_ptr<Locked<std::optional<std::string>>> refresh =
      std::make_shared<Locked<std::optional<std::string>>>();
  net::Client image_client;
  // Test seams of the upstream clients that gateway_init builds (empty in the shipped application).
  net::TestSeams http_seams;
};

// What a call to the service copies out of the state before sending anything.
struct ServiceTarget {
  std::string base;
  net::Client client;
  std::optional<std::string> token;
};

// Reads the upstream (configuration lock, then token lock, both released before returning).
// `require_token`: a missing token is NotInitialized as well.
[[nodiscard]] boost::asio::awaitable<std::expected<ServiceTarget, GatewayError>> service_target(
    const GatewayState& state, UpstreamHost host, bool require_token);

}  // namespace corvanelle::gateway
