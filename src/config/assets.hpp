// The front end embedded in the executable: a read-only table of Brotli-compressed files, built by
// tools/asset_gen when the executable is built, with the script hashes of the content security policy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvanelle::config {

struct AssetEntry {
  std::string_view path;      // "/index.html", "/assets/app-1a2b3c4d.js", ...
  std::uint64_t offset;       // of its compressed stream in the blob
  std::uint64_t length;       // compressed bytes
  std::uint64_t raw_length;   // bytes once decompressed
};

struct PageHashes {
  std::string_view path;                       // an HTML file of the table
  std::span<const std::string_view> hashes;    // its inline scripts' hash sources, in document order
};

struct AssetTable {
  std::span<const AssetEntry> entries;          // sorted by path (bytewise)
  std::span<const std::string_view> script_hashes;  // one per .js/.mjs file, in path order
  std::span<const PageHashes> pages;            // sorted by path
  const unsigned char* blob;
  std::size_t blob_size;
};

// The table of the front end this executable was built with.
const AssetTable& embedded_assets();

struct AssetNotFound {};
struct AssetCorrupt {
  std::string path;
};
using AssetError = std::variant<AssetNotFound, AssetCorrupt>;

// The entry stored under exactly `path` (case-sensitive, no normalisation), or null. No allocation.
const AssetEntry* asset_find(const AssetTable& table, std::string_view path);

// The decompressed bytes of `path`, decompressed on every call.
[[nodiscard]] std::expected<std::string, AssetError> asset_read(const AssetTable& table, std::string_view path);

// The decompressed bytes of `path`, or none when the path is absent (or its stream is corrupt).
std::optional<std::string> asset_get(const AssetTable& table, std::string_view path);
std::optional<std::string> asset_get(std::string_view path);

// The hash source of every script file of the table.
std::span<const std::string_view> script_hashes(const AssetTable& table);
std::span<const std::string_view> script_hashes();

// The hash sources of the inline scripts of one HTML file (empty for any other path).
std::vector<std::string> page_hashes(const AssetTable& table, std::string_view html_path);
std::vector<std::string> page_hashes(std::string_view html_path);

// Media type by the path's extension (letter case ignored); "application/octet-stream" otherwise.
std::string_view media_type_for(std::string_view path);

struct ServedAsset {
  std::uint16_t status = 200;  // 200; 404 when not even the page is in the table; 500 for a corrupt stream
  std::string body;
  std::string media_type;
  std::optional<std::string> csp;  // only for HTML: the page's policy (csp_for_page)
};

// What the app origin answers for a request path. The query string and fragment are not part of the
// path; "/" and every path that is not in the table serve "/index.html".
ServedAsset serve_app_path(const AssetTable& table, std::string_view path);
ServedAsset serve_app_path(std::string_view path);

}  // namespace corvanelle::config
