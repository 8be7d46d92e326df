#include "asset_gen/gen.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include <brotli/encode.h>
#include <fmt/core.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace corvanelle::asset_gen {
namespace {

namespace fs = std::filesystem;

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool starts_with_nocase(std::string_view text, std::size_t at, std::string_view word) {
  if (at > text.size() || text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower(text[at + i]) != word[i]) return false;
  }
  return true;
}

// Position of the first "</script" (any letter case) at or after `from` that is followed by a space,
// "/" or ">" (or the end of the text), or npos.
std::size_t find_script_end(std::string_view html, std::size_t from) {
  for (std::size_t i = html.find("</", from); i != std::string_view::npos; i = html.find("</", i + 1)) {
    if (!starts_with_nocase(html, i, "</script")) continue;
    std::size_t after = i + 8;
    if (after == html.size() || is_space(html[after]) || html[after] == '/' || html[after] == '>') return i;
  }
  return std::string_view::npos;
}

// Reads the attributes of a start tag whose name ends at `pos`. Returns the position after ">" (or npos
// when the tag never closes) and whether a src attribute is present.
std::pair<std::size_t, bool> read_start_tag(std::string_view html, std::size_t pos) {
  bool has_src = false;
  while (pos < html.size()) {
    char c = html[pos];
    if (c == '>') return {pos + 1, has_src};
    if (is_space(c) || c == '/') {
      ++pos;
      continue;
    }
    std::size_t name_start = pos;
    while (pos < html.size() && !is_space(html[pos]) && html[pos] != '/' && html[pos] != '>' &&
           html[pos] != '=') {
      ++pos;
    }
    std::string name;
    for (std::size_t i = name_start; i < pos; ++i) name.push_back(lower(html[i]));
    if (name == "src") has_src = true;
    std::size_t look = pos;
    while (look < html.size() && is_space(html[look])) ++look;
    if (look < html.size() && html[look] == '=') {
      pos = look + 1;
      while (pos < html.size() && is_space(html[pos])) ++pos;
      if (pos < html.size() && (html[pos] == '"' || html[pos] == '\'')) {
        std::size_t close = html.find(html[pos], pos + 1);
        if (close == std::string_view::npos) return {std::string_view::npos, has_src};
        pos = close + 1;
      } else {
        while (pos < html.size() && !is_space(html[pos]) && html[pos] != '>') ++pos;
      }
    }
  }
  return {std::string_view::npos, has_src};
}

std::string base64(const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string hex(const unsigned char* data, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}

std::expected<std::string, std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot open {}", path.string()));
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::unexpected(fmt::format("cannot read {}", path.string()));
  return bytes;
}

std::expected<void, std::string> write_file(const fs::path& path, std::string_view bytes) {
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) return std::unexpected(fmt::format("cannot write {}", tmp.string()));
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) return std::unexpected(fmt::format("cannot move {} into place: {}", path.string(), ec.message()));
  return {};
}

std::string extension_of(std::string_view key) {
  std::size_t slash = key.rfind('/');
  std::size_t dot = key.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  std::string ext;
  for (char c : key.substr(dot + 1)) ext.push_back(lower(c));
  return ext;
}

bool is_identifier(std::string_view name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

struct File {
  std::string key;
  fs::path path;
  std::string raw;
  std::string compressed;
};

}  // namespace

std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> scripts;
  std::size_t pos = 0;
  while (pos < html.size()) {
    std::size_t lt = html.find('<', pos);
    if (lt == std::string_view::npos) break;
    if (html.compare(lt, 4, "<!--") == 0) {
      std::size_t end = html.find("-->", lt + 4);
      if (end == std::string_view::npos) break;
      pos = end + 3;
      continue;
    }
    std::size_t after = lt + 7;
    if (!starts_with_nocase(html, lt, "<script") ||
        !(after == html.size() || is_space(html[after]) || html[after] == '>' || html[after] == '/')) {
      pos = lt + 1;
      continue;
    }
    auto [body, has_src] = read_start_tag(html, after);
    if (body == std::string_view::npos) break;
    std::size_t end = find_script_end(html, body);
    if (end == std::string_view::npos) break;  // an unclosed script is not a script the browser runs
    if (!has_src) scripts.emplace_back(html.substr(body, end - body));
    pos = end + 8;
  }
  return scripts;
}

std::string csp_hash(std::string_view bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return "'sha256-" + base64(digest.data(), digest.size()) + "'";
}

std::expected<std::string, std::string> brotli_compress(std::string_view bytes, int quality) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
  if (out.empty()) out.resize(bytes.size() + 1024);
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return std::unexpected(std::string("brotli compression failed"));
  }
  out.resize(size);
  return out;
}

std::string cpp_string_literal(std::string_view bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("\\{:03o}", c);
    }
  }
  out.push_back('"');
  return out;
}

std::expected<Stats, std::string> generate(const Options& options) {
  if (!is_identifier(options.name)) return std::unexpected(fmt::format("bad table name {}", options.name));
  std::error_code ec;
  if (!fs::is_directory(options.dir, ec)) {
    return std::unexpected(fmt::format("{} is not a folder", options.dir.string()));
  }

  // 1. Every regular file below the folder, keyed by its path with a leading "/".
  std::vector<File> files;
  fs::recursive_directory_iterator it(options.dir, fs::directory_options::follow_directory_symlink, ec);
  if (ec) return std::unexpected(fmt::format("cannot list {}: {}", options.dir.string(), ec.message()));
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(fmt::format("cannot list {}: {}", options.dir.string(), ec.message()));
    if (!it->is_regular_file()) continue;
    File f;
    f.path = it->path();
    f.key = "/" + fs::relative(it->path(), options.dir).generic_string();
    files.push_back(std::move(f));
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });

  // 2. Read and compress, several files at a time.
  std::atomic<std::size_t> next{0};
  std::mutex error_mutex;
  std::string first_error;
  auto worker = [&] {
    for (std::size_t i = next++; i < files.size(); i = next++) {
      auto raw = read_file(files[i].path);
      std::expected<std::string, std::string> packed =
          raw ? brotli_compress(*raw, options.quality) : std::unexpected(raw.error());
      if (!packed) {
        std::lock_guard lock(error_mutex);
        if (first_error.empty()) first_error = packed.error();
        continue;
      }
      files[i].raw = std::move(*raw);
      files[i].compressed = std::move(*packed);
    }
  };
  {
    unsigned jobs = std::max(1u, std::min<unsigned>(options.jobs, static_cast<unsigned>(files.size())));
    std::vector<std::jthread> pool;
    for (unsigned j = 1; j < jobs; ++j) pool.emplace_back(worker);
    worker();
  }
  if (!first_error.empty()) return std::unexpected(first_error);

  // 3. Hashes: every script file, and every inline script of every page.
  Stats stats;
  std::vector<std::string> script_hashes;
  std::map<std::string, std::vector<std::string>> page_hashes;
  std::string blob;
  for (const File& f : files) {
    std::string ext = extension_of(f.key);
    if (ext == "js" || ext == "mjs") script_hashes.push_back(csp_hash(f.raw));
    if (ext == "html" || ext == "htm") {
      auto& list = page_hashes[f.key];
      for (const std::string& script : inline_scripts(f.raw)) list.push_back(csp_hash(script));
      stats.page_hashes += list.size();
    }
    stats.raw_bytes += f.raw.size();
  }
  stats.files = files.size();
  stats.script_hashes = script_hashes.size();

  // 4. The blob and the index.
  std::string index;
  index += fmt::format("// Generated by corvanelle_asset_gen from {}; do not edit.\n", options.dir.string());
  index += "#include <array>\n#include \"config/assets.hpp\"\n\n";
  index += "namespace corvanelle::config {\nnamespace {\n\n";
  index += fmt::format("constexpr std::array<AssetEntry, {}> gen_entries{{{{\n", files.size());
  for (const File& f : files) {
    index += fmt::format("    {{{}, {}, {}, {}}},\n", cpp_string_literal(f.key), blob.size(), f.compressed.size(),
                         f.raw.size());
    blob += f.compressed;
  }
  index += "}};\n\n";
  index += fmt::format("constexpr std::array<std::string_view, {}> gen_script_hashes{{{{\n", script_hashes.size());
  for (const std::string& h : script_hashes) index += fmt::format("    {},\n", cpp_string_literal(h));
  index += "}};\n\n";
  std::size_t page_no = 0;
  for (const auto& [key, list] : page_hashes) {
    index += fmt::format("constexpr std::array<std::string_view, {}> gen_page_{}{{{{\n", list.size(), page_no++);
    for (const std::string& h : list) index += fmt::format("    {},\n", cpp_string_literal(h));
    index += "}};\n";
  }
  index += fmt::format("constexpr std::array<PageHashes, {}> gen_pages{{{{\n", page_hashes.size());
  page_no = 0;
  for (const auto& [key, list] : page_hashes) {
    index += fmt::format("    {{{}, gen_page_{}}},\n", cpp_string_literal(key), page_no++);
  }
  index += "}};\n\n";
  stats.compressed_bytes = blob.size();

  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(blob.data()), blob.size(), digest.data());

  fs::path bin_path = options.out;
  bin_path += ".bin";
  fs::path abs_bin = fs::absolute(bin_path, ec);
  if (ec) return std::unexpected(fmt::format("cannot resolve {}", bin_path.string()));
  std::string bin_text = abs_bin.string();
  if (bin_text.find_first_of("\"\\\n") != std::string::npos) {
    return std::unexpected(fmt::format("output path {} holds a quote, backslash or newline", bin_text));
  }
  std::string symbol = "corvanelle_assets_" + options.name + "_blob";
  index += "}  // namespace\n}  // namespace corvanelle::config\n\n";
  // The blob's digest sits inside the assembly text (not in a comment, which the preprocessor drops), so
  // the compiled text changes whenever the blob does and a compiler cache never hands back an object
  // that holds an older blob.
  index += "__asm__(\n";
  index += fmt::format("    \"/* blob sha256 {} */\\n\"\n", hex(digest.data(), digest.size()));
  index += "    \".pushsection .rodata\\n\"\n";
  index += "    \".balign 16\\n\"\n";
  index += fmt::format("    \".globl {0}\\n\"\n    \".hidden {0}\\n\"\n    \"{0}:\\n\"\n", symbol);
  index += fmt::format("    \".incbin \\\"{}\\\"\\n\"\n", bin_text);
  index += "    \".byte 0\\n\"\n";
  index += "    \".popsection\\n\");\n\n";
  index += fmt::format("extern \"C\" const unsigned char {}[];\n\n", symbol);
  index += "namespace corvanelle::config {\n\n";
  index += fmt::format("const AssetTable& {}() {{\n", options.name);
  index += fmt::format("  static constexpr AssetTable table{{gen_entries, gen_script_hashes, gen_pages, {}, {}}};\n", symbol,
                       blob.size());
  index += "  return table;\n}\n\n}  // namespace corvanelle::config\n";

  if (auto w = write_file(bin_path, blob); !w) return std::unexpected(w.error());
  fs::path cpp_path = options.out;
  cpp_path += ".cpp";
  if (auto w = write_file(cpp_path, index); !w) return std::unexpected(w.error());
  return stats;
}

}  // namespace corvanelle::asset_gen
