/*
 * Builds, at compile time, a by-length index of the command rows for match_command, and a
 * name-sorted permission table joining those rows with the framework's grants. command_allowed and
 * command_known search that table, and the static_asserts refuse duplicate names and row counts
 * too large for byte indices.
 */
#include "app/command_table.hpp"

#include <algorithm>

#include "fw/commands.hpp"

namespace corvanelle::app {
namespace {

// The bounds of the names' lengths, from the rows.
constexpr std::size_t name_size(const Command& c) { return c.name.size(); }
constexpr std::size_t shortest = name_size(std::ranges::min(commands, {}, name_size));
constexpr std::size_t longest = name_size(std::ranges::max(commands, {}, name_size));
static_assert(commands.size() <= 256, "a row's index fits in a byte");

// Indices of the commands grouped by name length, built once at compile time.
struct ByLength {
  // index[len] lists, in row order, the rows whose name is len bytes long, and only its first
  // count[len] entries are filled; "host_os" is row 0 and 7 bytes long, so index[7][0] is 0.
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

using config::CommandPermission;
constexpr std::size_t permission_count = commands.size() + fw::framework_commands.size();

constexpr std::array<CommandPermission, permission_count> build_permissions() {
  std::array<CommandPermission, permission_count> t{};
  std::size_t n = 0;
  for (const auto& c : commands)
    t[n++] = {c.name, config::CommandKind::application, c.windows == Windows::main_and_menubar};
  for (const auto& f : fw::framework_commands) t[n++] = {f.name, config::CommandKind::framework, f.menubar};
  // The sort lets find_permission use lower_bound, and it places equal names side by side, where
  // the strict less-than check below catches them.
  std::ranges::sort(t, {}, &CommandPermission::command);
  return t;
}

constexpr auto permissions = build_permissions();

constexpr bool sorted_and_unique() {
  for (std::size_t i = 1; i < permissions.size(); ++i)
    if (!(permissions[i - 1].command < permissions[i].command)) return false;
  return true;
}
static_assert(sorted_and_unique(), "every command name appears once");

const CommandPermission* find_permission(std::string_view command) {
  auto it = std::ranges::lower_bound(permissions, command, {}, &CommandPermission::command);
  // An absent name makes lower_bound stop at the end or at a different name, and both give
  // nullptr.
  return it == permissions.end() || it->command != command ? nullptr : &*it;
}

}  // namespace

std::optional<std::size_t> match_command(std::string_view name) noexcept {
  const auto len = name.size();
  // Any length past longest would index outside by_length's arrays, so it is refused before the
  // scan.
  if (len < shortest || len > longest) return std::nullopt;
  for (unsigned char k = 0; k < by_length.count[len]; ++k) {
    const auto i = by_length.index[len][k];
    if (commands[i].name == name) return i;
  }
  return std::nullopt;
}

std::span<const CommandPermission> permission_table() { return permissions; }

bool command_allowed(std::string_view command, std::string_view window) {
  const bool main = window == config::main_window_label;
  // Only the main and menubar labels pass; main may call every known command, menubar only those
  // flagged for it.
  if (!main && window != config::menubar_window_label) return false;
  const auto* p = find_permission(command);
  return p != nullptr && (main || p->menubar);
}

bool command_known(std::string_view command) { return find_permission(command) != nullptr; }

}  // namespace corvanelle::app
