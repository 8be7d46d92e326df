/*
 * Checks the asset table generated from the fixture front end. Every regular file on disk must
 * decompress back to its exact bytes, and the table must hold no extra entries. Lookup must match
 * only the exact stored key. Serving falls back to the index page with its policy for any path
 * that is not an asset, and serves real assets without a policy, ignoring a query string. Script
 * and page hashes must agree with hashes computed independently with OpenSSL. Broken tables must
 * report their bad data as errors and 500 statuses.
 */
#include "config/assets.hpp"

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "config/csp.hpp"

namespace corvanelle::config {
// The table generated from the fixture front-end folder; the policy tests use it too.
const AssetTable& fixture_assets();

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened yields an empty string, since a failed stream reads no characters.
std::string read_fixture(const fs::path& relative) {
  std::ifstream in(fs::path(CORVANELLE_FIXTURE_FRONTEND) / relative, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The hash source computed here with OpenSSL, independently of the generator.
std::string sha256_source(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  // Base64 of n bytes takes 4*((n+2)/3) characters, plus one for the NUL that EVP_EncodeBlock
  // writes: for a 32-byte SHA-256 digest that is 44 + 1. The resize then keeps only the returned
  // length, which drops the NUL.
  std::string b64(4 * ((size + 2) / 3) + 1, '\0');
  b64.resize(static_cast<std::size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(size))));
  return "'sha256-" + b64 + "'";
}

TEST(Assets, EveryFixtureFileRoundTrips) {
  const AssetTable& t = fixture_assets();
  std::set<std::string> on_disk;
  for (const auto& e : fs::recursive_directory_iterator(CORVANELLE_FIXTURE_FRONTEND)) {
    if (!e.is_regular_file()) continue;
    // This rebuilds the table's key form: the path relative to the fixture root, with forward
    // slashes and a leading slash.
    std::string key = "/" + fs::relative(e.path(), CORVANELLE_FIXTURE_FRONTEND).generic_string();
    on_disk.insert(key);
    SCOPED_TRACE(key);
    auto bytes = asset_get(t, key);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, read_fixture(key.substr(1)));
    // Decompressed anew on every call.
    EXPECT_EQ(asset_get(t, key), bytes);
  }
  std::set<std::string> in_table;
  for (const auto& e : t.entries) in_table.insert(std::string(e.path));
  // Comparing the sets catches both a file missing from the table and a table entry with no file.
  EXPECT_EQ(in_table, on_disk);
}

TEST(Assets, LookupIsExact) {
  const AssetTable& t = fixture_assets();
  // These are variants of one real key (case, a missing or doubled slash, a trailing slash, a dot
  // segment, a query string), plus a folder, the root, the empty string and a near-miss name. None
  // of them is normalised into a hit.
  for (const char* path : {"/assets/Style-Qq11ww22.css", "/ASSETS/STYLE-QQ11WW22.CSS", "assets/style-Qq11ww22.css",
                           "/assets/style-Qq11ww22.css/", "//assets/style-Qq11ww22.css",
                           "/assets/./style-Qq11ww22.css", "/assets/vendor", "/", "", "/index.htm",
                           "/assets/style-Qq11ww22.css?v=1"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(asset_get(t, path).has_value());
    // asset_read tells "not found" apart from "corrupt"; these keys must give the not-found kind.
    EXPECT_TRUE(std::holds_alternative<AssetNotFound>(asset_read(t, path).error()));
  }
}

TEST(Assets, ServeAppPath) {
  const AssetTable& t = fixture_assets();
  const std::string page = read_fixture("index.html");
  struct Case {
    const char* path;
    std::string body;
    const char* media_type;
    bool csp;
  };
  // Unknown paths, including the case-mismatched stylesheet, fall back to the page with its
  // policy. The query string is ignored for the real stylesheet, which plain lookup rejected
  // above.
  const Case cases[] = {
      {"/", page, "text/html", true},
      {"", page, "text/html", true},
      {"/index.html", page, "text/html", true},
      {"/?window=menubar", page, "text/html", true},
      {"/threads/42#top", page, "text/html", true},
      {"/assets/Style-Qq11ww22.css", page, "text/html", true},
      {"/assets/style-Qq11ww22.css", read_fixture("assets/style-Qq11ww22.css"), "text/css", false},
      {"/assets/style-Qq11ww22.css?v=1", read_fixture("assets/style-Qq11ww22.css"), "text/css", false},
      {"/assets/app-Ab12cd34.js", read_fixture("assets/app-Ab12cd34.js"), "text/javascript", false},
      {"/assets/vendor/data.json", read_fixture("assets/vendor/data.json"), "application/json", false},
      {"/assets/empty.txt", "", "text/plain", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ServedAsset served = serve_app_path(t, c.path);
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, c.body);
    EXPECT_EQ(served.media_type, c.media_type);
    ASSERT_EQ(served.csp.has_value(), c.csp);
    if (c.csp) {
      // Whatever path fell back, the policy is the one for "/index.html".
      EXPECT_EQ(*served.csp, csp_for_page(t, "/index.html"));
    }
  }
}

TEST(Assets, MediaTypes) {
  struct Case {
    const char* path;
    const char* type;
  };
  // The extension is taken from the final path segment and matched in any case. "/dir.css/file"
  // has none, "/a." has an empty one, and unknown ones such as .map or .jsx get the octet-stream
  // default.
  const Case cases[] = {
      {"/index.html", "text/html"},       {"/a.js", "text/javascript"},     {"/a.mjs", "text/javascript"},
      {"/a.css", "text/css"},             {"/a.woff2", "font/woff2"},       {"/a.woff", "font/woff"},
      {"/a.ttf", "font/ttf"},             {"/a.webp", "image/webp"},        {"/a.png", "image/png"},
      {"/a.svg", "image/svg+xml"},        {"/a.json", "application/json"},  {"/a.ico", "image/x-icon"},
      {"/a.txt", "text/plain"},           {"/A.CSS", "text/css"},           {"/a.map", "application/octet-stream"},
      {"/noext", "application/octet-stream"}, {"/dir.css/file", "application/octet-stream"},
      {"/a.", "application/octet-stream"}, {"/a.jsx", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(media_type_for(c.path), c.type);
  }
}

TEST(Assets, ScriptHashes) {
  const AssetTable& t = fixture_assets();
  // One per script file, in path order; hashes of the uncompressed bytes.
  ASSERT_EQ(script_hashes(t).size(), 2u);
  // Hashes follow path order: "/assets/app-..." sorts before "/assets/vendor/...".
  EXPECT_EQ(script_hashes(t)[0], sha256_source(read_fixture("assets/app-Ab12cd34.js")));
  EXPECT_EQ(script_hashes(t)[1], sha256_source(read_fixture("assets/vendor/lib-Zz99yy88.js")));
  // 53 = 8 for "'sha256-" + 44 base64 characters + 1 closing quote.
  for (auto h : script_hashes(t)) EXPECT_EQ(h.size(), 53u);

  // The page's one inline script (the commented-out one and the one with src do not count).
  const std::string inline_script =
      "\n  (function () { document.documentElement.dataset.theme = localStorage.getItem(\"fixture.theme\") || "
      "\"light\"; })();\n";
  // This first confirms the fixture still holds this exact text, so a mismatch below points at the
  // hashing and not at an edited fixture.
  ASSERT_NE(read_fixture("index.html").find(inline_script), std::string::npos);
  EXPECT_EQ(page_hashes(t, "/index.html"), std::vector<std::string>{sha256_source(inline_script)});
  // Paths that are not pages, and keys in the wrong case, give an empty list rather than an error.
  EXPECT_TRUE(page_hashes(t, "/assets/app-Ab12cd34.js").empty());
  EXPECT_TRUE(page_hashes(t, "/INDEX.HTML").empty());
}

TEST(Assets, BrokenTablesFailAsErrors) {
  static constexpr unsigned char garbage[] = {0xff, 0xfe, 0x00, 0x12, 0x34};
  static constexpr std::array<AssetEntry, 3> entries{{
      {"/a.css", 0, 5, 10},           // not a Brotli stream
      {"/b.css", 3, 100, 10},         // runs past the blob
      {"/index.html", 0, 5, 10},
  }};
  const AssetTable broken{entries, {}, {}, garbage, sizeof garbage};
  for (const char* path : {"/a.css", "/b.css"}) {
    SCOPED_TRACE(path);
    auto r = asset_read(broken, path);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(std::holds_alternative<AssetCorrupt>(r.error()));
    EXPECT_FALSE(asset_get(broken, path).has_value());
  }
  // "/" resolves to "/index.html", whose entry points at the same bad bytes, so the fallback fails
  // with 500 as well.
  EXPECT_EQ(serve_app_path(broken, "/a.css").status, 500);
  EXPECT_EQ(serve_app_path(broken, "/").status, 500);

  // A table without the page has nothing to fall back to.
  const AssetTable no_page{std::span(entries).first(2), {}, {}, garbage, sizeof garbage};
  ServedAsset served = serve_app_path(no_page, "/somewhere");
  // Without a page the fallback gives 404 with an empty body and no policy.
  EXPECT_EQ(served.status, 404);
  EXPECT_TRUE(served.body.empty());
  EXPECT_FALSE(served.csp.has_value());
}

}  // namespace
}  // namespace corvanelle::config
