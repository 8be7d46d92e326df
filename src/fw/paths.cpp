#include <cstdlib>

#include "fw/platform.hpp"

namespace corvanelle::fw {

std::filesystem::path data_dir() {
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    base = "/tmp";
  }
  return base / "ai.corvanelle.desktop";
}

}  // namespace corvanelle::fw
