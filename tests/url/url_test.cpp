#include "url/url.hpp"

#include <gtest/gtest.h>

namespace corvanelle::url {
namespace {

TEST(Url, ParsesAndSerialises) {
  struct Case {
    std::string input;
    std::string href;
    std::string host;
  };
  const Case cases[] = {
      {"https://API.Example.COM/v2/", "https://api.example.com/v2/", "api.example.com"},
      {"https://api.example.com", "https://api.example.com/", "api.example.com"},
      {"https://api.example.com:443/x", "https://api.example.com/x", "api.example.com"},
      {"https://api.example.com:8443/x?a=b#f", "https://api.example.com:8443/x?a=b#f", "api.example.com"},
      {"  https://a.example/\t\n ", "https://a.example/", "a.example"},
      {"http://127.0.0.1:8080/mcp", "http://127.0.0.1:8080/mcp", "127.0.0.1"},
      {"http://0x7f.1/", "http://127.0.0.1/", "127.0.0.1"},
      {"http://2130706433/", "http://127.0.0.1/", "127.0.0.1"},
      {"http://[::1]:3000/sse", "http://[::1]:3000/sse", "[::1]"},
      {"http://[0:0:0:0:0:ffff:7f00:1]/", "http://[::ffff:7f00:1]/", "[::ffff:7f00:1]"},
      {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/", "[::ffff:7f00:1]"},
      {"https://bücher.example/", "https://xn--bcher-kva.example/", "xn--bcher-kva.example"},
      {"https://a.example/a/./b/../c", "https://a.example/a/c", "a.example"},
      {"https://a.example/a b?c d", "https://a.example/a%20b?c%20d", "a.example"},
      {"https:\\\\a.example\\p", "https://a.example/p", "a.example"},
      {"https://user:pa ss@a.example/", "https://user:pa%20ss@a.example/", "a.example"},
      {"https://a.example./", "https://a.example./", "a.example."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto u = parse(c.input);
    ASSERT_TRUE(u.has_value()) << u.error();
    EXPECT_EQ(u->href(), c.href);
    EXPECT_EQ(u->host.value_or("<none>"), c.host);
  }
}

TEST(Url, OpaqueAndHostless) {
  auto m = parse("mailto:someone@example.com");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->host.has_value());
  EXPECT_TRUE(m->opaque_path);
  EXPECT_EQ(m->href(), "mailto:someone@example.com");
  auto t = parse("tel:+90 555");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->href(), "tel:+90 555");
  auto x = parse("corvanelle-artifact://localhost/shell");
  ASSERT_TRUE(x);
  EXPECT_EQ(x->host, "localhost");
  EXPECT_EQ(x->path, "/shell");
}

TEST(Url, Failures) {
  struct Case {
    std::string input;
    std::string error;
  };
  const Case cases[] = {
      {"", "relative URL without a base"},
      {"/v2/path", "relative URL without a base"},
      {"api.example.com", "relative URL without a base"},
      {"https://", "empty host"},
      {"https://:443/", "empty host"},
      {"https://a.example:99999/", "invalid port number"},
      {"https://a.example:12a/", "invalid port number"},
      {"https://a<b.example/", "invalid domain character"},
      {"https://a%20b.example/", "invalid domain character"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto u = parse(c.input);
    ASSERT_FALSE(u.has_value()) << u->href();
    EXPECT_EQ(u.error(), c.error);
  }
}

}  // namespace
}  // namespace corvanelle::url
