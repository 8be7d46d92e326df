#include "oauth/policy.hpp"

#include <gtest/gtest.h>

namespace corvanelle::oauth {
namespace {

url::Url parsed(const std::string& text) {
  auto u = url::parse(text);
  EXPECT_TRUE(u) << text;
  return u ? *u : url::Url{};
}

TEST(AddressPolicy, AcceptableAuthorizationServers) {
  struct Case {
    std::string server, candidate;
    bool accept;
  };
  const Case cases[] = {
      {"http://192.168.1.20/", "http://192.168.7.5/", true},
      {"http://192.168.1.20/", "http://192.169.1.5/", false},
      {"http://10.1.2.3/", "http://10.2.2.3/", false},
      {"http://172.20.0.5/", "http://172.20.9.9/", true},
      {"http://172.32.0.5/", "http://172.32.0.5/", true},
      {"http://printer.lan/", "http://10.0.0.1/", false},
      {"http://mcp.example/", "http://127.0.0.1/", true},
      {"http://mcp.example/", "http://localhost/", false},
      {"http://LOCALHOST./", "http://localhost/", true},
      {"http://169.254.1.1/", "http://169.254.1.1/", false},
      {"http://metadata/", "http://metadata/", false},
      {"http://x/", "http://instance-data./", false},
      {"http://metadata.google.internal/", "http://METADATA.google.internal/", false},
      {"http://[fd00::1]/", "http://[fd00::1]/", false},
      {"http://[2001:db8::1]/", "http://[2001:db8::1]/", true},
      {"http://mcp.example/", "http://[::1]/", true},
      {"http://192.168.1.20/", "http://[::ffff:192.168.1.9]/", true},
      {"http://mcp.example/", "http://[::ffff:169.254.0.1]/", false},
      {"http://0.0.0.0/", "http://0.0.0.0/", false},
      {"http://x/", "http://224.0.0.1/", false},
      {"http://x/", "http://255.255.255.255/", false},
      {"http://203.0.113.5/", "http://203.0.113.5/", false},
      {"http://[fe80::1]/", "http://[fe80::1]/", false},
      {"http://[ff02::1]/", "http://[ff02::1]/", false},
      {"https://mcp.example/", "ftp://mcp.example/", false},
      {"https://mcp.example/", "http://mcp.example:9000/", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server + " -> " + c.candidate);
    EXPECT_EQ(is_acceptable_auth_server(parsed(c.server), parsed(c.candidate)), c.accept);
  }
}

TEST(AddressPolicy, FetchesOfTheSignIn) {
  struct Case {
    std::string server, target;
    bool allowed;
  };
  const Case cases[] = {
      {"http://127.0.0.1:3000/mcp", "http://localhost:3001/token", true},       // loopback over http
      {"http://127.0.0.1:3000/mcp", "http://127.9.9.9/token", true},
      {"https://mcp.example/mcp", "https://login.example/token", true},          // https to another host
      {"https://mcp.example/mcp", "http://login.example/token", false},          // plain http elsewhere
      {"http://192.168.1.20/mcp", "http://192.168.3.3/token", true},             // same private /16
      {"http://192.168.1.20/mcp", "http://10.0.0.1/token", false},
      {"https://mcp.example/mcp", "https://169.254.169.254/latest", false},      // link-local even over https
      {"https://mcp.example/mcp", "https://metadata.google.internal/x", false},
      {"https://mcp.example/mcp", "https://[::ffff:169.254.169.254]/x", false},
      {"https://mcp.example/mcp", "https://0.0.0.0/x", false},
      {"https://mcp.example/mcp", "file:///etc/passwd", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server + " -> " + c.target);
    auto r = check_fetch_url(parsed(c.server), parsed(c.target));
    EXPECT_EQ(r.has_value(), c.allowed) << (r ? "" : r.error());
    if (!r) {
      EXPECT_EQ(r.error().find("/token"), std::string::npos);  // the path never appears
    }
  }
}

TEST(AddressPolicy, ConnectAddresses) {
  struct Case {
    std::string address;
    bool allowed;
  };
  const Case cases[] = {
      {"127.0.0.1", true}, {"::1", true}, {"192.168.1.5", true}, {"10.0.0.1", true}, {"93.184.216.34", true},
      {"2001:db8::1", true}, {"169.254.169.254", false}, {"0.0.0.0", false}, {"::", false},
      {"::ffff:169.254.169.254", false}, {"fd00::1", false}, {"fe80::1", false}, {"239.1.1.1", false},
      {"198.51.100.7", false}, {"not an address", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(allow_connect_address(c.address), c.allowed);
  }
}

}  // namespace
}  // namespace corvanelle::oauth
