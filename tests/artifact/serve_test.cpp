/*
 * Checks the artifact module's serving logic: the shell's content security policy, the embedded
 * shell files against the build's shell folder, and the status, headers and body that
 * serve_artifact returns for each method and URI. It also checks the registry of MCP app pages,
 * which register_mcp_app fills and release_mcp_app empties. Each test builds its own registry,
 * fills it through register_mcp_app, then passes it by pointer to serve_artifact. The guard tests
 * check that the origins JSON replaces the placeholder in the IPC guard template.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "artifact/artifact.hpp"

namespace art = corvanelle::artifact;

namespace {

// Exactly 32 lowercase hex characters, the only id form register_mcp_app accepts (see
// RegisterMcpApp), so every registering test can use it as a valid id.
const std::string app_id = "0123456789abcdef0123456789abcdef";
const std::string html_type = "text/html; charset=utf-8";
const std::string plain_type = "text/plain; charset=utf-8";

// The policy that every shell response and every error response carries, built from the single app
// origin that ShellPolicyText pins.
std::string shell_policy() { return art::artifact_shell_policy(art::app_origins()); }

using Headers = std::vector<std::pair<std::string, std::string>>;

// Expected headers of a successful response, in the exact order serve_artifact emits them; the
// tests compare the whole vector, so order matters. Content-Type defaults to HTML, and the script
// case passes its own.
Headers page_headers(const std::string& csp, const std::string& cache, const std::string& type = html_type) {
  return {{"Content-Type", type}, {"Content-Security-Policy", csp}, {"X-Content-Type-Options", "nosniff"},
          {"Cache-Control", cache}};
}
// Error responses (404, 405) carry the shell policy and no Cache-Control; the 500 case in
// ServeTable expects no headers at all.
Headers error_headers() {
  return {{"Content-Type", plain_type}, {"Content-Security-Policy", shell_policy()}, {"X-Content-Type-Options", "nosniff"}};
}

}  // namespace

TEST(Artifact, ShellPolicyText) {
  EXPECT_EQ(shell_policy(),
            "default-src 'none'; script-src corvanelle-artifact://localhost 'unsafe-eval'; style-src 'unsafe-inline'; "
            "img-src data: blob:; font-src data:; connect-src 'none'; form-action 'none'; base-uri 'none'; "
            "frame-ancestors corvanelle-app://localhost");
  EXPECT_EQ(art::app_origins(), std::vector<std::string>{"corvanelle-app://localhost"});
}

// The shell served is the one embedded from the build's shell folder (CORVANELLE_ARTIFACT_SHELL_DIR).
TEST(Artifact, ShellFromTheBuildsFolder) {
  // Reads a file whole in binary mode; a missing file yields an empty string, which the
  // ASSERT_FALSE checks below turn into a failure rather than a vacuous match.
  auto read = [](const std::string& name) {
    std::ifstream in(std::string(ARTIFACT_SHELL_DIR) + "/" + name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const std::string document = read("index.html");
  const std::string script = read("shell.js");
  ASSERT_FALSE(document.empty());
  ASSERT_FALSE(script.empty());
  EXPECT_EQ(art::shell_document(), document);
  EXPECT_EQ(art::shell_script(), script);
}

TEST(Artifact, ServeTable) {
  art::McpAppRegistry registry;
  ASSERT_TRUE(art::register_mcp_app(registry, app_id, "<p>app</p>", "default-src 'none'"));
  const std::string bad_id = "ffffffffffffffffffffffffffffffff";
  // Registration accepts a policy containing CR LF; only serving it fails, and the table expects
  // 500 with an empty header list for it.
  ASSERT_TRUE(art::register_mcp_app(registry, bad_id, "<p>bad</p>", "default-src 'none'\r\nX-Evil: 1"));

  // The served shell is not the embedded document as is: its script src carries a version query,
  // so the expected body is built by applying the same replacement.
  std::string shell(art::shell_document());
  auto at = shell.find("src=\"./shell.js\"");
  ASSERT_NE(at, std::string::npos);
  // 16 is the length of src="./shell.js", so exactly the found attribute is replaced.
  shell.replace(at, 16, "src=\"./shell.js?v=0.1.1\"");
  const std::string script(art::shell_script());
  const std::string immutable = "public, max-age=31536000, immutable";
  // The host is not checked for app pages; the "app page other host" case gets the same page under
  // another host.
  const std::string u = "corvanelle-artifact://localhost";

  struct Case {
    const char* name;
    std::string method, uri;
    int status;
    Headers headers;
    std::string body;
  };
  // The rules pinned below: the path is matched byte for byte, with no percent-decoding and no
  // tolerance for trailing slashes or suffixes. An empty path counts as root, and the query string
  // does not affect routing. HEAD returns GET's headers with an empty body. POST gets 405 even on
  // a registered app.
  const std::vector<Case> cases = {
      {"root", "GET", u + "/", 200, page_headers(shell_policy(), "no-store"), shell},
      {"no path", "GET", u, 200, page_headers(shell_policy(), "no-store"), shell},
      {"index", "GET", u + "/index.html", 200, page_headers(shell_policy(), "no-store"), shell},
      {"script with query", "GET", u + "/shell.js?v=0.1.1", 200,
       page_headers(shell_policy(), immutable, "text/javascript; charset=utf-8"), script},
      {"head shell", "HEAD", u + "/", 200, page_headers(shell_policy(), "no-store"), ""},
      {"app page", "GET", u + "/app/" + app_id, 200, page_headers("default-src 'none'", "no-store"), "<p>app</p>"},
      {"app page other host", "GET", "corvanelle-artifact://elsewhere/app/" + app_id, 200,
       page_headers("default-src 'none'", "no-store"), "<p>app</p>"},
      {"head app page", "HEAD", u + "/app/" + app_id, 200, page_headers("default-src 'none'", "no-store"), ""},
      {"unregistered app", "GET", u + "/app/" + std::string(32, '0'), 404, error_headers(), ""},
      {"upper-case app id", "GET", u + "/app/0123456789ABCDEF0123456789abcdef", 404, error_headers(), ""},
      {"encoded path not decoded", "GET", u + "/index%2Ehtml", 404, error_headers(), ""},
      {"index.htm", "GET", u + "/index.htm", 404, error_headers(), ""},
      {"shell.js/", "GET", u + "/shell.js/", 404, error_headers(), ""},
      {"app", "GET", u + "/app", 404, error_headers(), ""},
      {"post root", "POST", u + "/", 405, error_headers(), ""},
      {"post app page", "POST", u + "/app/" + app_id, 405, error_headers(), ""},
      {"policy with line break", "GET", u + "/app/" + bad_id, 500, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // serve_artifact takes the method and URI as a two-member request, plus a registry pointer
    // that may be null.
    auto r = art::serve_artifact({c.method, c.uri}, &registry);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers, c.headers);
    EXPECT_EQ(r.body, c.body);
  }
  // With a null registry, an app URI that would otherwise be served gives 404.
  auto missing = art::serve_artifact({"GET", u + "/app/" + app_id}, nullptr);
  EXPECT_EQ(missing.status, 404);
}

TEST(Artifact, RegisterMcpApp) {
  const std::string hex_error = "id must be 32 lowercase hex characters";
  struct Case {
    const char* name;
    std::string id, csp;
    std::string error;  // empty: accepted
  };
  // The id is checked before the policy ("bad id checked before csp"). A policy holding only white
  // space, including the Unicode spaces case, counts as missing. A zero-width space is not white
  // space, so that policy is accepted.
  const std::vector<Case> cases = {
      {"valid", app_id, "default-src 'none'", ""},
      {"upper case", "0123456789ABCDEF0123456789ABCDEF", "x", hex_error},
      {"31 chars", app_id.substr(1), "x", hex_error},
      {"33 chars", app_id + "0", "x", hex_error},
      {"letter g", "g" + app_id.substr(1), "x", hex_error},
      {"bad id checked before csp", "nope", "   ", hex_error},
      {"blank csp", app_id, " \t\n ", "csp is required"},
      {"empty csp", app_id, "", "csp is required"},
      {"Unicode white space only", app_id, "\xE3\x80\x80\xC2\xA0\xE2\x80\x83\xE2\x80\xA8", "csp is required"},
      {"zero-width space is not white space", app_id, "\xE2\x80\x8B", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh registry per case, so each rejected case can check that nothing was stored.
    art::McpAppRegistry registry;
    auto r = art::register_mcp_app(registry, c.id, "<p/>", c.csp);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value());
      EXPECT_EQ(registry.pages.size(), 1u);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
      EXPECT_TRUE(registry.pages.empty());
    }
  }
}

TEST(Artifact, ReplaceAndRelease) {
  art::McpAppRegistry registry;
  const std::string uri = "corvanelle-artifact://localhost/app/" + app_id;
  ASSERT_TRUE(art::register_mcp_app(registry, app_id, "first", "csp-1"));
  // Registering the same id again replaces both the page and its policy.
  ASSERT_TRUE(art::register_mcp_app(registry, app_id, "second", "csp-2"));
  auto r = art::serve_artifact({"GET", uri}, &registry);
  EXPECT_EQ(r.body, "second");
  // headers[1] is Content-Security-Policy, following the order in page_headers.
  EXPECT_EQ(r.headers[1].second, "csp-2");
  EXPECT_EQ(art::serve_artifact({"GET", uri}, &registry).status, 200) << "serving keeps the page";
  art::release_mcp_app(registry, app_id);
  EXPECT_EQ(art::serve_artifact({"GET", uri}, &registry).status, 404);
  art::release_mcp_app(registry, app_id);  // releasing again is harmless
}

TEST(Artifact, ParseAppIdPath) {
  EXPECT_EQ(art::parse_app_id_path("/app/" + app_id), app_id);
  // Rejected: a trailing slash, a wrong prefix, a missing leading slash, and the bare root; the
  // first three also carry a wrong-length id.
  for (std::string bad : {"/app/" + app_id + "/", "/apps/" + app_id.substr(1), "app/" + app_id + "0", std::string("/")})
    EXPECT_FALSE(art::parse_app_id_path(bad)) << bad;
}

TEST(Artifact, GuardOrigins) {
  struct Case {
    const char* name;
    std::vector<std::string> origins;
    std::string json;
  };
  // app_origins_json escapes quote and backslash as JSON strings do and writes no spaces between
  // entries. It returns an empty array when an origin is not valid UTF-8.
  const std::vector<Case> cases = {
      {"one origin", {"corvanelle-app://localhost"}, R"(["corvanelle-app://localhost"])"},
      {"quote and backslash", {"a\"b\\c"}, R"(["a\"b\\c"])"},
      {"two", {"x://a", "y://b"}, R"(["x://a","y://b"])"},
      {"none", {}, "[]"},
      {"invalid utf-8 falls back", {"\xff"}, "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(art::app_origins_json(c.origins), c.json);
    auto script = art::ipc_guard_script(c.origins);
    // No placeholder may be left in the finished script, and the array must appear assigned to
    // `var origins`.
    EXPECT_EQ(script.find(art::origins_placeholder), std::string::npos);
    EXPECT_NE(script.find("var origins = " + c.json + ";"), std::string::npos);
  }
  // The template itself still holds the placeholder, so substitution happens on each
  // ipc_guard_script call.
  EXPECT_NE(art::ipc_guard_template().find(art::origins_placeholder), std::string::npos);
}
