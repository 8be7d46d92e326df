// Test helper: a fake service on 127.0.0.1 and a gateway state pointed at it.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "gateway/state.hpp"
#include "net/http.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_service.hpp"

namespace corvanelle::files::testing {

template <class T>
T run(boost::asio::awaitable<T> task) {
  return runtime::block_on(std::move(task));
}

inline net::Client plain_client() {
  net::ClientConfig config;
  config.user_agent = "corvanelle-test/1";
  auto client = net::build_client(std::move(config));
  EXPECT_TRUE(client.has_value());
  return *client;
}

// Configures the api upstream on the fake service and sets the token, unless told otherwise.
inline void point_at(gateway::GatewayState& state, const test::FakeService& fake, bool configured,
                     std::optional<std::string> token) {
  if (configured) {
    gateway::GatewayUpstream auth{fake.base_url(), plain_client()};
    gateway::GatewayUpstream api{fake.base_url(), plain_client()};
    state.upstreams->value = gateway::GatewayUpstreams{{std::move(auth), std::move(api)}};
  }
  state.bearer->value = std::move(token);
}

struct Service {
  test::FakeService fake;
  gateway::GatewayState state{plain_client()};
  explicit Service(bool configured = true, std::optional<std::string> token = std::string("tok-1")) {
    point_at(state, fake, configured, std::move(token));
  }
};

template <class T>
std::string kind_of(const std::expected<T, gateway::GatewayError>& r) {
  if (r) return "ok";
  return gateway::to_json(r.error()).at("kind").template get<std::string>();
}

}  // namespace corvanelle::files::testing
