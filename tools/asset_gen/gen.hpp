// Build-time generator of the embedded front-end asset table.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvanelle::asset_gen {

// The text of every inline script (a <script> element without a src attribute) of an HTML page, in
// document order, exactly as it appears between the start and the end tag.
std::vector<std::string> inline_scripts(std::string_view html);

// "'sha256-<standard Base64 of the SHA-256 digest>'", a source of a content security policy.
std::string csp_hash(std::string_view bytes);

// One Brotli stream of `bytes` (quality 0..11, large window off).
std::expected<std::string, std::string> brotli_compress(std::string_view bytes, int quality);

// Text of a C++ string literal (with quotes) whose value is exactly `bytes`.
std::string cpp_string_literal(std::string_view bytes);

struct Options {
  std::filesystem::path dir;   // the front end's folder
  std::string name;            // the C++ function that returns the table
  std::filesystem::path out;   // output prefix: <out>.bin and <out>.cpp
  int quality = 11;
  unsigned jobs = 4;
};

struct Stats {
  std::size_t files = 0;
  std::size_t raw_bytes = 0;
  std::size_t compressed_bytes = 0;
  std::size_t script_hashes = 0;
  std::size_t page_hashes = 0;
};

// Walks the folder, compresses every file, computes the hashes, and writes <out>.bin and <out>.cpp.
std::expected<Stats, std::string> generate(const Options& options);

}  // namespace corvanelle::asset_gen
