/*
 * Tables the address policy that guards the sign-in's outgoing requests, one test per entry point.
 * is_acceptable_auth_server compares a candidate authorization server URL with the MCP server's
 * URL. check_fetch_url judges a URL before a fetch and returns a refusal message that must not
 * quote the path. The two allow_connect_address overloads judge the address a connection is about
 * to use, alone or against the server the sign-in is for. In the cases, IPv4 carried in ::ffff:,
 * NAT64 and 6to4 addresses gets the verdict of that IPv4 address.
 */
#include "oauth/policy.hpp"

#include <gtest/gtest.h>

namespace corvanelle::oauth {
namespace {

// A parse failure is recorded as a test failure that names the text, and an empty Url is returned
// so the remaining cases still run.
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
      // Shared address space and the IPv4 address inside NAT64 and 6to4 addresses: refused even when equal.
      {"http://100.100.100.200/", "http://100.100.100.200/", false},
      {"http://100.64.0.1/", "http://100.64.0.1/", false},
      {"http://[64:ff9b::a9fe:a9fe]/", "http://[64:ff9b::a9fe:a9fe]/", false},
      {"http://[64:ff9b:1::a9fe:a9fe]/", "http://[64:ff9b:1::a9fe:a9fe]/", false},
      {"http://[2002:a9fe:a9fe::1]/", "http://[2002:a9fe:a9fe::1]/", false},
      {"http://[64:ff9b::5db8:d822]/", "http://[64:ff9b::5db8:d822]/", true},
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
  // Plain http is allowed only to loopback from a loopback server, or to the server's own private
  // /16; any other target needs https. Loopback targets count across 127/8 and include localhost,
  // but only for a server that is itself loopback, over either scheme. NAT64 and 6to4 targets are
  // judged by the IPv4 address they carry. Under 64:ff9b:1::, a layout other than prefix, zeros
  // and a final IPv4 is refused: in ConnectAddresses, 64:ff9b:1:1::5db8:d822 fails while
  // 64:ff9b:1::5db8:d822 passes.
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
      // Shared address space, and NAT64 and 6to4 addresses judged by the IPv4 address they carry.
      {"https://mcp.example/mcp", "https://100.100.100.200/latest", false},
      {"https://mcp.example/mcp", "https://[64:ff9b::a9fe:a9fe]/token", false},
      {"https://mcp.example/mcp", "https://[64:ff9b::169.254.169.254]/token", false},
      {"https://mcp.example/mcp", "https://[64:ff9b:1::a9fe:a9fe]/token", false},
      {"https://mcp.example/mcp", "https://[64:ff9b:1:0:a9:fea9:fe00:0]/token", false},  // not its /96 form
      {"https://mcp.example/mcp", "https://[2002:a9fe:a9fe::1]/token", false},
      {"https://mcp.example/mcp", "https://[64:ff9b::5db8:d822]/token", true},
      {"https://mcp.example/mcp", "https://[2002:5db8:d822::1]/token", true},
      {"https://mcp.example/mcp", "https://93.184.216.34/token", true},
      // The own-network rule holds over https too: loopback only for a server on this machine, a private
      // address only on the server's own /16.
      {"https://mcp.example/mcp", "https://10.0.0.1/token", false},
      {"https://mcp.example/mcp", "https://[::ffff:10.0.0.1]/token", false},
      {"https://mcp.example/mcp", "https://[64:ff9b::a00:1]/token", false},
      {"https://mcp.example/mcp", "https://127.0.0.1/token", false},
      {"https://mcp.example/mcp", "http://127.0.0.1:8080/token", false},
      {"https://mcp.example/mcp", "https://[::1]/token", false},
      {"https://192.168.1.20/mcp", "https://192.168.3.3/token", true},
      {"https://192.168.1.20/mcp", "https://10.0.0.1/token", false},
      {"https://192.168.1.20/mcp", "https://127.0.0.1/token", false},
      {"https://printer.lan/mcp", "https://192.168.1.5/token", false},
      {"http://localhost:3000/mcp", "http://127.0.0.1:3001/token", true},
      {"http://[::1]:3000/mcp", "http://[::1]:3001/token", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server + " -> " + c.target);
    auto r = check_fetch_url(parsed(c.server), parsed(c.target));
    // The refusal message is printed only when the fetch is refused, so a failing case shows the
    // policy's reason.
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
      // Shared address space; NAT64 (both prefixes) and 6to4 by the IPv4 address they carry.
      {"100.64.0.1", false}, {"100.100.100.200", false}, {"100.127.255.255", false}, {"100.63.255.255", true},
      {"100.128.0.1", true}, {"64:ff9b::a9fe:a9fe", false}, {"64:ff9b::5db8:d822", true},
      {"64:ff9b:1::a9fe:a9fe", false}, {"64:ff9b:1::5db8:d822", true}, {"64:ff9b:1:1::5db8:d822", false},
      {"2002:a9fe:a9fe::1", false}, {"2002:5db8:d822::1", true}, {"::ffff:100.100.100.200", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(allow_connect_address(c.address), c.allowed);
  }
}

// The addresses a request's host resolved to, judged for the server the sign-in is for: as the same address
// written in the URL would be, except that the server's own name may lead anywhere not refused.
TEST(AddressPolicy, ConnectAddressesOfResolvedNames) {
  struct Case {
    std::string server, host, address;
    bool allowed;
  };
  const Case cases[] = {
      {"http://127.0.0.1:3000/mcp", "localhost", "127.0.0.1", true},
      {"http://localhost:3000/mcp", "localhost", "::1", true},
      {"http://localhost:3000/mcp", "auth.test", "127.0.0.1", true},
      {"http://[::1]:3000/mcp", "auth.test", "::ffff:127.0.0.1", true},
      {"https://mcp.example/mcp", "auth.example", "93.184.216.34", true},
      {"https://mcp.example/mcp", "auth.example", "2001:db8::1", true},
      {"https://mcp.example/mcp", "auth.example", "127.0.0.1", false},
      {"https://mcp.example/mcp", "localhost", "127.0.0.1", false},
      {"https://mcp.example/mcp", "auth.example", "::1", false},
      {"https://mcp.example/mcp", "auth.example", "10.0.0.1", false},
      {"https://mcp.example/mcp", "auth.example", "172.16.0.1", false},
      {"https://mcp.example/mcp", "auth.example", "192.168.1.5", false},
      {"https://mcp.example/mcp", "auth.example", "::ffff:10.0.0.1", false},
      {"https://mcp.example/mcp", "auth.example", "64:ff9b::c0a8:105", false},
      {"https://mcp.example/mcp", "auth.example", "100.100.100.200", false},
      {"https://mcp.example/mcp", "auth.example", "64:ff9b::a9fe:a9fe", false},
      {"https://mcp.example/mcp", "auth.example", "64:ff9b:1::a9fe:a9fe", false},
      {"https://mcp.example/mcp", "auth.example", "2002:a9fe:a9fe::", false},
      {"https://192.168.1.20/mcp", "auth.lan", "192.168.3.3", true},
      {"https://192.168.1.20/mcp", "auth.lan", "10.0.0.1", false},
      {"https://192.168.1.20/mcp", "auth.lan", "127.0.0.1", false},
      {"https://printer.lan/mcp", "auth.lan", "192.168.1.5", false},  // the server's /16 is not known
      {"https://printer.lan/mcp", "PRINTER.LAN.", "192.168.1.5", true},
      {"https://printer.lan/mcp", "printer.lan", "127.0.0.1", true},
      {"https://printer.lan/mcp", "printer.lan", "169.254.169.254", false},
      {"https://printer.lan/mcp", "printer.lan", "100.100.100.200", false},
      {"https://[2001:db8::5]/mcp", "[2001:db8::5]", "2001:db8::5", true},
      {"https://mcp.example/mcp", "auth.example", "not an address", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server + " -> " + c.host + " = " + c.address);
    EXPECT_EQ(allow_connect_address(parsed(c.server), c.host, c.address), c.allowed);
  }
}

}  // namespace
}  // namespace corvanelle::oauth
