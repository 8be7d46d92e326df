/*
 * Holds process-wide state that may be set and read from any thread: the replaceable data
 * directory, guarded by a mutex, and the event sink, kept as an atomic function pointer.
 */
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "fw/platform.hpp"

namespace corvanelle::fw {

namespace {
std::mutex dir_lock;
std::filesystem::path& replaced_dir() {
  static std::filesystem::path dir;
  return dir;
}
std::atomic<EventSink> event_sink{nullptr};
}  // namespace

void set_data_dir(std::filesystem::path dir) {
  std::lock_guard lock(dir_lock);
  replaced_dir() = std::move(dir);
}

void set_event_sink(EventSink sink) { event_sink.store(sink, std::memory_order_release); }

void emit(std::string_view event, const nlohmann::json& payload) {
  // Events emitted before set_event_sink installs a sink are dropped.
  if (auto sink = event_sink.load(std::memory_order_acquire)) sink(event, payload);
}

std::filesystem::path data_dir() {
  {
    std::lock_guard lock(dir_lock);
    if (!replaced_dir().empty()) return replaced_dir();
  }
  std::filesystem::path base;
  // XDG_DATA_HOME counts only when it is an absolute path. Otherwise HOME/.local/share is used,
  // and /tmp when HOME is unset or empty.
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
