/*
 * Checks the content security policy text. The base policy is eleven directives joined by "; " in
 * a fixed order, with hosts taken from the build settings. A page's policy differs only by hash
 * sources appended to script-src: the global script hashes first, then the page's own
 * inline-script hashes.
 */
#include "config/csp.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvanelle/build_settings.hpp"

namespace corvanelle::config {
const AssetTable& fixture_assets();

namespace {

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  // The separator goes only between parts: {"a","b"} with "; " gives "a; b", and an empty list
  // gives "".
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}

std::string s(std::string_view v) { return std::string(v); }

// script_extra is appended verbatim after the last script-src source, so every hash it holds must
// bring its own leading space.
std::vector<std::string> expected_directives(const std::string& script_extra) {
  return {
      "default-src 'self' corvanelle-app: ipc:",
      "style-src 'self' 'unsafe-inline'",
      "font-src 'self' data:",
      "img-src 'self' data: blob: https:",
      "connect-src 'self' ipc: https://" + s(build::payment_api_host) + " https://" +
          s(build::payment_network_host) + " https://*." + s(build::error_ingest_domain) + " https://" +
          s(build::auth_host) + " https://" + s(build::api_host),
      "script-src 'self' 'unsafe-inline' https://" + s(build::payment_script_host) + script_extra,
      "frame-src 'self' https://" + s(build::payment_script_host) + " https://" + s(build::payment_hooks_host) +
          " corvanelle-artifact://localhost http://corvanelle-artifact.localhost",
      "object-src 'none'",
      "base-uri 'self'",
      "form-action 'self'",
      "frame-ancestors 'none'",
  };
}

TEST(Csp, PolicyTextInOrder) {
  auto directives = expected_directives("");
  ASSERT_EQ(directives.size(), 11u);
  EXPECT_EQ(content_security_policy(), join(directives, "; "));
}

TEST(Csp, PageHashesFollowGlobalHashesInScriptSrc) {
  const AssetTable& t = fixture_assets();
  std::string extra;
  for (auto h : script_hashes(t)) extra += " " + s(h);
  auto own = page_hashes(t, "/index.html");
  ASSERT_EQ(own.size(), 1u);
  extra += " " + own[0];
  EXPECT_EQ(csp_for_page(t, "/index.html"), join(expected_directives(extra), "; "));

  // A path without inline scripts of its own gets the global hashes only; the policy itself is unchanged.
  std::string global_only;
  for (auto h : script_hashes(t)) global_only += " " + s(h);
  // A path that is not in the table is still accepted and gets the global hashes with nothing
  // added.
  EXPECT_EQ(csp_for_page(t, "/assets/none.html"), join(expected_directives(global_only), "; "));
  // Building page policies must leave the base policy text unchanged.
  EXPECT_EQ(content_security_policy(), join(expected_directives(""), "; "));
}

}  // namespace
}  // namespace corvanelle::config
