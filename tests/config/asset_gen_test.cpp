/*
 * Tests the asset generator in three parts: extracting inline script bodies from HTML, the CSP
 * hash and C++ string-literal encodings, and a full generate run on a temporary folder that writes
 * an index source file and a compressed blob. The case table fixes the HTML scanning rules: tag
 * names match in any case but need a delimiter after them, quoted attribute values may hold '>',
 * comments hide scripts, an src attribute drops the element, and unclosed elements yield nothing.
 * Options that are invalid must come back as errors.
 */
#include "asset_gen/gen.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvanelle::asset_gen {
namespace {

namespace fs = std::filesystem;
using Scripts = std::vector<std::string>;

TEST(AssetGen, InlineScripts) {
  struct Case {
    const char* name;
    std::string html;
    Scripts expected;
  };
  // In "end tag needs a delimiter", "</scriptx>" does not close the element, so the body runs on
  // to the next real "</script>". In "unclosed start tag", the quote never closes, so the tag's
  // '>' is never found and nothing is extracted.
  const Case cases[] = {
      {"plain", "<p><script>a()</script></p>", {"a()"}},
      {"src attribute", "<script src=\"/a.js\"></script>", {}},
      {"src unquoted, other case, on its own line", "<script\nSRC=/a.js></script>", {}},
      {"data-src is not src", "<script data-src=\"x\">c</script>", {"c"}},
      {"type module", "<script type=\"module\">i</script>", {"i"}},
      {"upper-case tags", "<SCRIPT>b</SCRIPT >", {"b"}},
      {"quoted > in an attribute", "<script data-x=\"a>b\" nonce='>'>d</script>", {"d"}},
      {"commented out", "<!-- <script>e</script> --><script>f</script>", {"f"}},
      {"not a script element", "<scripts>x</scripts><script-x>y</script-x>", {}},
      {"two, in order", "<script>1</script><script src=a.js></script><script>2</script>", {"1", "2"}},
      {"end tag needs a delimiter", "<script>f</scriptx>g</script>", {"f</scriptx>g"}},
      {"whitespace kept", "<script>\n  t;\n</script>", {"\n  t;\n"}},
      {"empty", "<script></script>", {""}},
      {"unclosed", "<script>h", {}},
      {"unclosed start tag", "<script data-x=\"oops>h</script>", {}},
      {"string with a tag-like text", "<script>var s = '<b>';</script>", {"var s = '<b>';"}},
  };
  // Every case shares one assertion, so SCOPED_TRACE labels each failure with the case's name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inline_scripts(c.html), c.expected);
  }
}

TEST(AssetGen, HashAndLiteralForms) {
  // The result is the whole CSP source form, including the surrounding single quotes.
  EXPECT_EQ(csp_hash(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(csp_hash("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  // The explicit length of 8 keeps the trailing NUL. The quote and the backslash are escaped with
  // a backslash, while newline, 0xff and NUL become three-digit octal escapes (\012, \377, \000),
  // so a digit that follows cannot join the escape.
  EXPECT_EQ(cpp_string_literal(std::string("a\"b\\c\n\xff\0", 8)), "\"a\\\"b\\\\c\\012\\377\\000\"");
}

TEST(AssetGen, GenerateWritesIndexAndBlob) {
  // Removing the folder first clears anything left by an earlier run that stopped before the
  // cleanup at the end.
  fs::path root = fs::path(testing::TempDir()) / "corvanelle_asset_gen_test";
  fs::remove_all(root);
  fs::create_directories(root / "in" / "deep" / "er");
  auto put = [&](const char* rel, const std::string& bytes) {
    std::ofstream(root / "in" / rel, std::ios::binary) << bytes;
  };
  put("index.html", "<script>x</script><script>y</script>");
  put("deep/er/z.mjs", "export {}");
  put("deep/a.js", "1");
  put("deep/b.JS", "2");  // the extension's case does not matter
  put("deep/font.woff2", std::string(1000, '\x7f'));

  Options o{.dir = root / "in", .name = "t_assets", .out = root / "out", .quality = 5, .jobs = 3};
  auto stats = generate(o);
  ASSERT_TRUE(stats.has_value()) << stats.error();
  // Five files were written. The three script hashes come from z.mjs, a.js and b.JS, and the two
  // page hashes from the two inline scripts in index.html; the font counts as a file but is not
  // hashed.
  EXPECT_EQ(stats->files, 5u);
  EXPECT_EQ(stats->script_hashes, 3u);
  EXPECT_EQ(stats->page_hashes, 2u);
  // The outputs take the out path with ".bin" and ".cpp" appended, next to each other, and the
  // blob's size equals the compressed byte count.
  EXPECT_EQ(fs::file_size(root / "out.bin"), stats->compressed_bytes);
  std::ifstream in(root / "out.cpp");
  std::string index{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Sorted keys with a leading slash, and the blob pulled in by path.
  auto a = index.find("\"/deep/a.js\""), b = index.find("\"/deep/b.JS\""), h = index.find("\"/index.html\"");
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  ASSERT_NE(h, std::string::npos);
  // Keys sort by byte order: "/deep/a.js" before "/deep/b.JS" ('a' < 'b'), and both before
  // "/index.html" ('d' < 'i').
  EXPECT_LT(a, b);
  EXPECT_LT(b, h);
  // The blob is pulled in by absolute path inside a quoted string, hence the escaped quotes. A
  // quote in the output path would end that string early, and such a path is rejected below.
  EXPECT_NE(index.find(".incbin \\\"" + fs::absolute(root / "out.bin").string() + "\\\""), std::string::npos);
  // The accessor's name is taken from Options.name, so that name must be a valid identifier.
  EXPECT_NE(index.find("const AssetTable& t_assets()"), std::string::npos);

  struct Bad {
    const char* name;
    Options options;
  };
  const Bad bad[] = {
      {"missing folder", {.dir = root / "nope", .name = "t", .out = root / "x"}},
      {"name not an identifier", {.dir = root / "in", .name = "a-b", .out = root / "x"}},
      {"quote in output path", {.dir = root / "in", .name = "t", .out = root / "x\"y"}},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(generate(c.options).has_value());
  }
  // Clean up only after every check, so that a failing run leaves its files to inspect.
  fs::remove_all(root);
}

}  // namespace
}  // namespace corvanelle::asset_gen
