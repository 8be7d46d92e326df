/*
 * Checks the parsing of a WWW-Authenticate header. `read_bearer_challenge` finds the Bearer
 * challenge among possibly several and returns its `resource_metadata` and split scopes, or
 * nothing. `parse_www_authenticate` returns every challenge with its scheme, its named parameters
 * and any token68 value.
 */
#include "oauth/www_authenticate.hpp"

#include <gtest/gtest.h>

namespace corvanelle::oauth {
namespace {

TEST(WwwAuthenticate, BearerChallenges) {
  struct Case {
    std::string name, header;
    std::optional<std::string> resource_metadata;
    std::vector<std::string> scopes;
    // Cases that give only four values expect a Bearer challenge to be found.
    bool bearer = true;
  };
  // The scheme and the parameter names match in any case, and values may be quoted or bare tokens.
  // A backslash inside quotes escapes the next character, so the header's `x\\y` becomes `x\y`. A
  // comma inside quotes does not end the challenge, and the scope is split on runs of white space.
  // An unterminated quote gives no result at all, not a partial one.
  const Case cases[] = {
      {"quoted parameters", R"(Bearer resource_metadata="http://127.0.0.1:3000/.well-known/oauth-protected-resource/mcp", scope="read write")",
       "http://127.0.0.1:3000/.well-known/oauth-protected-resource/mcp", {"read", "write"}},
      {"names and scheme in any case, token values", R"(bEARER Scope=a, RESOURCE_METADATA=https://x/y)", "https://x/y", {"a"}},
      {"escapes inside quotes", R"(Bearer realm="a\"b,c", scope="x\\y")", std::nullopt, {"x\\y"}},
      {"bearer after another challenge", R"(Basic realm="r", Bearer error="invalid_token", scope="s")", std::nullopt, {"s"}},
      {"bearer after a token68 challenge", R"(Negotiate abc+/==, Bearer resource_metadata="u")", "u", {}},
      {"bare scheme", "Bearer", std::nullopt, {}},
      {"white space around a scope", R"(Bearer scope="  a   b  ")", std::nullopt, {"a", "b"}},
      {"no bearer", R"(Basic realm="x")", std::nullopt, {}, false},
      {"unterminated quote", R"(Bearer scope="a)", std::nullopt, {}, false},
      {"empty", "", std::nullopt, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = read_bearer_challenge(c.header);
    // ASSERT rather than EXPECT, so a case that finds no challenge stops before `b` is
    // dereferenced.
    ASSERT_EQ(b.has_value(), c.bearer);
    if (!b) continue;
    EXPECT_EQ(b->resource_metadata, c.resource_metadata);
    EXPECT_EQ(b->scopes, c.scopes);
  }
}

TEST(WwwAuthenticate, ChallengeList) {
  const auto list = parse_www_authenticate(R"(Newauth realm="apps", type=1, title="Login to \"apps\"", Basic realm="simple", Tok abc==)");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].scheme, "Newauth");
  EXPECT_EQ(list[0].param("title"), R"(Login to "apps")");
  // Three parameters means that realm, type and the escaped title all stayed with `Newauth`, and
  // `Basic` began a new challenge.
  EXPECT_EQ(list[0].params.size(), 3u);
  EXPECT_EQ(list[1].param("realm"), "simple");
  EXPECT_EQ(list[2].token68, "abc==");
  // A malformed piece is skipped up to the next comma.
  const auto skipped = parse_www_authenticate(R"(=bad, Bearer scope="s")");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].param("scope"), "s");
}

}  // namespace
}  // namespace corvanelle::oauth
