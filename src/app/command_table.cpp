#include "app/command_table.hpp"

#include <algorithm>

namespace corvanelle::app {
namespace {

constexpr std::size_t shortest = 7;
constexpr std::size_t longest = 27;

// Indices of the commands grouped by name length, built once at compile time.
struct ByLength {
  std::array<std::array<unsigned char, commands.size()>, longest + 1> index{};
  std::array<unsigned char, longest + 1> count{};
};

constexpr ByLength build_by_length() {
  ByLength t{};
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const auto len = commands[i].name.size();
    t.index[len][t.count[len]++] = static_cast<unsigned char>(i);
  }
  return t;
}

constexpr ByLength by_length = build_by_length();

static_assert(std::ranges::all_of(commands, [](const CommandSpec& c) {
  return c.name.size() >= shortest && c.name.size() <= longest;
}));

}  // namespace

std::optional<std::size_t> match_command(std::string_view name) noexcept {
  const auto len = name.size();
  if (len < shortest || len > longest) return std::nullopt;
  for (unsigned char k = 0; k < by_length.count[len]; ++k) {
    const auto i = by_length.index[len][k];
    if (commands[i].name == name) return i;
  }
  return std::nullopt;
}

}  // namespace corvanelle::app
