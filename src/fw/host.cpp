/*
 * Holds the host-independent helpers: compact event emission, and choosing and checking the
 * application's data folder.
 */
#include "fw/host.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "config/app_config.hpp"

namespace corvanelle::fw {

void emit(const Host& host, std::string_view event, const nlohmann::json& payload) {
  // Compact output with no indentation; invalid UTF-8 is replaced instead of throwing.
  host.emit(event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::expected<std::filesystem::path, std::string> checked_data_dir(std::filesystem::path dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    // A missing folder passes; any other stat failure is reported with the errno text.
    if (errno == ENOENT) return dir;
    return std::unexpected(fmt::format("the data folder {} cannot be read: {}", dir.string(), std::strerror(errno)));
  }
  // Another local user's folder, or one that others may write into, could hold a planted session.
  if (!S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("the data folder {} is not a folder", dir.string()));
  if (st.st_uid != ::geteuid())
    return std::unexpected(fmt::format("the data folder {} belongs to another user", dir.string()));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return std::unexpected(fmt::format("the data folder {} is writable by other users", dir.string()));
  return dir;
}

std::expected<std::filesystem::path, std::string> default_data_dir() {
  std::filesystem::path base;
  // A relative XDG_DATA_HOME is ignored: with HOME=/home/u the base becomes /home/u/.local/share.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    return std::unexpected(std::string("unknown path"));
  }
  return checked_data_dir(base / config::identifier);
}

}  // namespace corvanelle::fw
