/*
 * Tests the URL parser three ways: against the public web-platform-tests data file whose path the
 * build passes in as CORVANELLE_URL_TEST_DATA, against a table of hosts in the form callers
 * compare them, and against inputs that must fail with an exact error text. Each case calls parse,
 * optionally with a parsed base, and compares the href, the parts or the error string.
 */
#include "url/url.hpp"

#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvanelle::url {
namespace {

// The parts of a parsed URL as the public test data names them.
std::string host_and_port(const Url& u) {
  std::string out = u.host.value_or("");
  if (u.port) out += ":" + std::to_string(*u.port);
  return out;
}
std::string with_prefix(char prefix, const std::optional<std::string>& part) {
  // An empty query or fragment gives "" just as an absent one does, so the query "a=b" gives
  // "?a=b" and an empty query gives "".
  return part && !part->empty() ? prefix + *part : std::string();
}

// Every case of the web-platform-tests URL data: input, optional base, and the expected parts or a failure.
TEST(Url, PublicTestDataPassesWhole) {
  std::ifstream in(CORVANELLE_URL_TEST_DATA);
  ASSERT_TRUE(in) << CORVANELLE_URL_TEST_DATA;
  const auto data = nlohmann::json::parse(in);
  std::size_t cases = 0;
  for (const auto& c : data) {
    // Non-object entries are skipped and not counted in cases.
    if (!c.is_object()) continue;  // the file's comments
    ++cases;
    const std::string input = c.at("input");
    SCOPED_TRACE(nlohmann::json(input).dump() + " against base " + c.at("base").dump());
    std::expected<Url, std::string> parsed;
    if (c.at("base").is_null()) {
      parsed = parse(input);
    } else {
      auto base = parse(c.at("base").get<std::string>());
      ASSERT_TRUE(base) << base.error();
      parsed = parse(input, *base);
    }
    // A case without a "failure" key counts as one that must parse.
    if (c.value("failure", false)) {
      EXPECT_FALSE(parsed) << parsed->href();
      continue;
    }
    // ASSERT ends the whole test at the first expected success that fails to parse, with the
    // parser's error shown.
    ASSERT_TRUE(parsed) << parsed.error();
    const Url& u = *parsed;
    EXPECT_EQ(u.href(), c.at("href").get<std::string>());
    // The data's protocol carries the trailing colon that scheme lacks.
    EXPECT_EQ(u.scheme + ":", c.at("protocol").get<std::string>());
    EXPECT_EQ(u.username, c.at("username").get<std::string>());
    EXPECT_EQ(u.password, c.at("password").get<std::string>());
    EXPECT_EQ(host_and_port(u), c.at("host").get<std::string>());
    EXPECT_EQ(u.host.value_or(""), c.at("hostname").get<std::string>());
    EXPECT_EQ(u.port ? std::to_string(*u.port) : std::string(), c.at("port").get<std::string>());
    EXPECT_EQ(u.path, c.at("pathname").get<std::string>());
    EXPECT_EQ(with_prefix('?', u.query), c.at("search").get<std::string>());
    EXPECT_EQ(with_prefix('#', u.fragment), c.at("hash").get<std::string>());
    // Only cases that list an origin have it checked.
    if (c.contains("origin")) {
      EXPECT_EQ(u.origin(), c.at("origin").get<std::string>());
    }
  }
  // Guards against a truncated or wrong data file, which would otherwise pass with few or no
  // cases.
  EXPECT_GT(cases, 800u);
}

// What the gateway and the image fetch rely on: the serialised host, the scheme, the port beside its default.
TEST(Url, HostsAsTheCallersCompareThem) {
  struct Case {
    std::string input;
    std::string href;
    std::optional<std::string> host;
  };
  // Case by case: letter case is lowered, a default port is dropped, surrounding whitespace is
  // trimmed, hex IPv4 is normalised, IPv6 is re-serialised, non-ASCII labels become punycode and a
  // trailing dot is kept.
  const Case cases[] = {
      {"https://API.Example.COM/v2/", "https://api.example.com/v2/", "api.example.com"},
      {"https://api.example.com:443/x", "https://api.example.com/x", "api.example.com"},
      {"https://api.example.com:8443/x?a=b#f", "https://api.example.com:8443/x?a=b#f", "api.example.com"},
      {"  https://a.example/\t\n ", "https://a.example/", "a.example"},
      {"http://0x7f.1/", "http://127.0.0.1/", "127.0.0.1"},
      {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/", "[::ffff:7f00:1]"},
      {"https://bücher.example/", "https://xn--bcher-kva.example/", "xn--bcher-kva.example"},
      {"https://☃.example/", "https://xn--n3h.example/", "xn--n3h.example"},
      {"https://a.example./", "https://a.example./", "a.example."},
      {"file:///etc/hosts", "file:///etc/hosts", ""},
      {"mailto:someone@example.com", "mailto:someone@example.com", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto u = parse(c.input);
    ASSERT_TRUE(u.has_value()) << u.error();
    EXPECT_EQ(u->href(), c.href);
    // Compared as an optional: file gives an empty host, while mailto gives no host at all.
    EXPECT_EQ(u->host, c.host);
  }
}

TEST(Url, FailuresAreDescribed) {
  struct Case {
    std::string input;
    std::string error;
  };
  const Case cases[] = {
      {"", "relative URL without a base"},
      {"/v2/path", "relative URL without a base"},
      {"https://", "empty host"},
      {"https://:443/", "empty host"},
      {"https://a.example:99999/", "invalid port number"},
      {"https://a.example:12a/", "invalid port number"},
      {"https://a<b.example/", "invalid domain character"},
      {"https://a%20b.example/", "invalid domain character"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://[::1/", "invalid IPv6 address"},
      {"https://\xC2\xAD/", "empty host"},
      {"https://a\xE2\x80\x8D" "b.example/", "invalid international domain name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto u = parse(c.input);
    // An input that parses anyway has its href shown, and the error text must match exactly.
    ASSERT_FALSE(u.has_value()) << u->href();
    EXPECT_EQ(u.error(), c.error);
  }
}

}  // namespace
}  // namespace corvanelle::url
