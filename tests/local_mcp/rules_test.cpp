/*
 * Checks two string rules: which outgoing header names are reserved, and how a URL path is
 * normalized.
 */
#include "local_mcp/rules.hpp"

#include <gtest/gtest.h>

namespace corvanelle::local_mcp {
namespace {

// Matching ignores letter case (HOST, upgrade). A prefix rule needs its full prefix including the
// trailing hyphen, so x-internal and x-forwarded alone are not reserved. Extra letters (hosts,
// te-x), a trailing space, a differing byte or the empty name make a name unreserved.
TEST(HeaderRules, ReservedNames) {
  struct Case {
    std::string name;
    bool reserved;
  };
  const Case cases[] = {
      {"Authorization", true}, {"HOST", true}, {"Keep-Alive", true}, {"TE", true}, {"upgrade", true},
      {"Trailer", true}, {"connection", true}, {"Content-Length", true}, {"transfer-encoding", true},
      {"Proxy-Authorization", true}, {"CF-Connecting-IP", true}, {"X-Forwarded-For", true},
      {"x-internal-trace", true}, {"X-Corvanelle-Device", true}, {"x-corvanelle-", true},
      {"te-x", false}, {"hosts", false}, {"x-forwarded", false}, {"x-internal", false}, {"cf", false},
      {"X-Api-Key", false}, {"accept", false}, {"", false}, {"a", false}, {"authorization ", false},
      {"\xC3\x84uthorization", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_reserved_header(c.name), c.reserved);
  }
}

// The result always starts with a slash and has no trailing slash except the root. Empty, "." and
// ".." segments are all dropped rather than applied, so //a/./b/../c becomes /a/b/c and /../..
// becomes /. Percent-encoded dots and "..." stay as literal segments.
TEST(PathRules, Normalize) {
  struct Case {
    std::string path;
    std::string normal;
  };
  const Case cases[] = {
      {"", "/"},         {"/", "/"},           {"/mcp/", "/mcp"},          {"//a/./b/../c", "/a/b/c"},
      {"mcp", "/mcp"},   {"/api//mcp/", "/api/mcp"}, {"/../..", "/"},    {"/a/%2e%2e/b", "/a/%2e%2e/b"},
      {"/a/.../b", "/a/.../b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(normalize_url_path(c.path), c.normal);
  }
}

}  // namespace
}  // namespace corvanelle::local_mcp
