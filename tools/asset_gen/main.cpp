// corvanelle_asset_gen --dir <front-end folder> --name <function> --out <prefix> [--quality N] [--jobs N]
// Writes <prefix>.bin (the compressed files, one after another) and <prefix>.cpp (the index).
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/core.h>

#include "asset_gen/gen.hpp"

namespace {

// Only the whole text as a decimal int succeeds: "12a", "" and values overflowing int all fail.
bool parse_int(std::string_view text, int& out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

int usage() {
  std::fputs("usage: corvanelle_asset_gen --dir <folder> --name <function> --out <prefix> "
             "[--quality 0..11] [--jobs N]\n",
             stderr);
  // Exit status 2 means bad arguments, and 1 means that generate failed.
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  corvanelle::asset_gen::Options options;
  unsigned hw = std::thread::hardware_concurrency();
  // Defaults to the hardware thread count capped at 4, or 1 when it is unknown, while --jobs may
  // set any count from 1 up.
  options.jobs = hw == 0 ? 1 : std::min(hw, 4u);
  bool quiet = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--quiet") {
      quiet = true;
      continue;
    }
    // Every option except --quiet takes the next argument as its value, so a trailing option
    // without one is a usage error.
    if (i + 1 >= argc) return usage();
    std::string_view value = argv[++i];
    int number = 0;
    if (arg == "--dir") {
      options.dir = std::string(value);
    } else if (arg == "--name") {
      options.name = std::string(value);
    } else if (arg == "--out") {
      options.out = std::string(value);
    } else if (arg == "--quality" && parse_int(value, number) && number >= 0 && number <= 11) {
      options.quality = number;
    } else if (arg == "--jobs" && parse_int(value, number) && number >= 1) {
      options.jobs = static_cast<unsigned>(number);
    } else {
      return usage();
    }
  }
  // dir, name and out are required, and a repeated option keeps its last value.
  if (options.dir.empty() || options.name.empty() || options.out.empty()) return usage();

  auto stats = corvanelle::asset_gen::generate(options);
  if (!stats) {
    fmt::print(stderr, "corvanelle_asset_gen: {}\n", stats.error());
    return 1;
  }
  // --quiet hides only the summary, never the error message.
  if (!quiet) {
    fmt::print("corvanelle_asset_gen: {} files, {} bytes -> {} bytes, {} script hashes, {} inline-script hashes\n",
               stats->files, stats->raw_bytes, stats->compressed_bytes, stats->script_hashes, stats->page_hashes);
  }
  return 0;
}
