#include "runtime/private_dirs.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

namespace corvanelle::runtime {

std::expected<bool, std::error_code> create_private_dirs(const std::filesystem::path& dir) {
  // The folders to make, the deepest first: up to the first one that exists.
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::unexpected(std::error_code(ENOTDIR, std::generic_category()));
      break;
    }
    if (errno != ENOENT) return std::unexpected(std::error_code(errno, std::generic_category()));
    // "a/b/" names the folder "a/b": its last, empty part is no folder of its own.
    if (p.has_filename()) missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  bool made_dir = false;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      const int e = errno;
      struct stat st {};
      // Made meanwhile by another process: kept as it is.
      if (e == EEXIST && ::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return std::unexpected(std::error_code(e, std::generic_category()));
    }
    // A umask that takes the owner's bits away must not leave a folder the user cannot use.
    if (::chmod(it->c_str(), 0700) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    if (std::next(it) == missing.rend()) made_dir = true;
  }
  return made_dir;
}

}  // namespace corvanelle::runtime
