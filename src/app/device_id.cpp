#include "app/device_id.hpp"

#include <atomic>
#include <mutex>

namespace corvanelle::app {
namespace {
std::mutex electing;
std::atomic<const std::string*> elected{nullptr};
}  // namespace

std::string elect_device_id(std::string candidate) {
  if (const auto* id = elected.load(std::memory_order_acquire)) return *id;
  std::lock_guard lock(electing);
  if (const auto* id = elected.load(std::memory_order_acquire)) return *id;
  // Lives until the process ends, like the election itself.
  const auto* id = new std::string(std::move(candidate));
  elected.store(id, std::memory_order_release);
  return *id;
}

std::optional<std::string> elected_device_id() {
  if (const auto* id = elected.load(std::memory_order_acquire)) return *id;
  return std::nullopt;
}

}  // namespace corvanelle::app
