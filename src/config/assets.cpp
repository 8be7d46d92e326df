/*
 * Reads files out of a Brotli-compressed asset table and answers app-origin requests with them.
 * Lookups binary-search the path-sorted entries and pages. asset_read checks an entry's span
 * against the blob and decompresses it on every call. serve_app_path strips the query and
 * fragment, falls back to the index page, picks a media type by extension and attaches the page's
 * policy for HTML. Each overload without a table uses the embedded one.
 */
#include "config/assets.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <brotli/decode.h>

#include "config/csp.hpp"

namespace corvanelle::config {
namespace {

// Served for an empty path, "/" and every path the table lacks.
constexpr std::string_view index_path = "/index.html";

// Searched linearly with equal_nocase, so each extension here must be written in lower case.
constexpr std::array<std::pair<std::string_view, std::string_view>, 13> media_types{{
    {"css", "text/css"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"mjs", "text/javascript"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
}};

// Only A to Z are folded, and only in the first argument: "PNG" matches "png", but an upper-case
// letter in lower_b never matches.
bool equal_nocase(std::string_view a, std::string_view lower_b) {
  if (a.size() != lower_b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_b[i]) return false;
  }
  return true;
}

}  // namespace

const AssetEntry* asset_find(const AssetTable& table, std::string_view path) {
  // Needs entries sorted with the same bytewise < as this comparator; in an unsorted table,
  // present paths can come back null.
  auto it = std::lower_bound(table.entries.begin(), table.entries.end(), path,
                             [](const AssetEntry& e, std::string_view p) { return e.path < p; });
  if (it == table.entries.end() || it->path != path) return nullptr;
  return &*it;
}

std::expected<std::string, AssetError> asset_read(const AssetTable& table, std::string_view path) {
  const AssetEntry* entry = asset_find(table, path);
  if (entry == nullptr) return std::unexpected(AssetNotFound{});
  // The offset is checked first so blob_size - offset cannot wrap: with blob_size 100 and offset
  // 90, a length of 20 is refused because 20 > 10.
  if (entry->offset > table.blob_size || entry->length > table.blob_size - entry->offset) {
    return std::unexpected(AssetCorrupt{std::string(path)});
  }
  // The buffer is sized from raw_length, and decoded must equal it exactly afterwards, so a stream
  // that decodes shorter or longer than recorded is reported as corrupt.
  std::string out(entry->raw_length, '\0');
  std::size_t decoded = out.size();
  // An empty file still has a (tiny) stream; the decoder wants a valid output pointer.
  std::uint8_t scratch = 0;
  std::uint8_t* dest = out.empty() ? &scratch : reinterpret_cast<std::uint8_t*>(out.data());
  BrotliDecoderResult r =
      BrotliDecoderDecompress(entry->length, table.blob + entry->offset, &decoded, dest);
  if (r != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry->raw_length) {
    return std::unexpected(AssetCorrupt{std::string(path)});
  }
  return out;
}

std::optional<std::string> asset_get(const AssetTable& table, std::string_view path) {
  // Missing and corrupt paths both become nullopt here; use asset_read to tell them apart.
  auto bytes = asset_read(table, path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::optional<std::string> asset_get(std::string_view path) { return asset_get(embedded_assets(), path); }

std::span<const std::string_view> script_hashes(const AssetTable& table) { return table.script_hashes; }

std::span<const std::string_view> script_hashes() { return script_hashes(embedded_assets()); }

std::vector<std::string> page_hashes(const AssetTable& table, std::string_view html_path) {
  auto it = std::lower_bound(table.pages.begin(), table.pages.end(), html_path,
                             [](const PageHashes& p, std::string_view key) { return p.path < key; });
  if (it == table.pages.end() || it->path != html_path) return {};
  return {it->hashes.begin(), it->hashes.end()};
}

std::vector<std::string> page_hashes(std::string_view html_path) {
  return page_hashes(embedded_assets(), html_path);
}

std::string_view media_type_for(std::string_view path) {
  // The dot must follow the last slash: "/a.b/file" has no extension and gets the default type.
  std::size_t slash = path.rfind('/');
  std::size_t dot = path.rfind('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string_view ext = path.substr(dot + 1);
    for (const auto& [e, type] : media_types) {
      if (equal_nocase(ext, e)) return type;
    }
  }
  return "application/octet-stream";
}

ServedAsset serve_app_path(const AssetTable& table, std::string_view path) {
  // Cut at the first "?" or "#": "/app.js?v=2#x" is looked up as "/app.js".
  path = path.substr(0, path.find_first_of("?#"));
  // An unknown path is replaced before reading, so a 404 below means the index page itself is
  // absent.
  if (path.empty() || path == "/" || asset_find(table, path) == nullptr) path = index_path;

  ServedAsset served;
  auto bytes = asset_read(table, path);
  if (!bytes) {
    // 404 for AssetNotFound, 500 for AssetCorrupt; the body stays empty in both cases.
    served.status = std::holds_alternative<AssetNotFound>(bytes.error()) ? 404 : 500;
    served.media_type = "text/plain";
    return served;
  }
  served.body = std::move(*bytes);
  served.media_type = media_type_for(path);
  // The media type is taken from the final path, so a fallback to the index page is served as HTML
  // with its policy.
  if (served.media_type == "text/html") served.csp = csp_for_page(table, path);
  return served;
}

ServedAsset serve_app_path(std::string_view path) { return serve_app_path(embedded_assets(), path); }

}  // namespace corvanelle::config
