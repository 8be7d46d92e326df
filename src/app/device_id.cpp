/*
 * Double-checked locking: an acquire load answers without locking once an id exists, and only the
 * first callers take the mutex.
 */
#include "app/device_id.hpp"

namespace corvanelle::app {

std::string DeviceIdCell::elect(std::string candidate) {
  if (const auto* id = elected_.load(std::memory_order_acquire)) return *id;
  std::lock_guard lock(electing_);
  // Rechecked under the lock, so a caller that lost the race returns the winner's id instead of
  // replacing it.
  if (const auto* id = elected_.load(std::memory_order_acquire)) return *id;
  storage_ = std::make_unique<const std::string>(std::move(candidate));
  elected_.store(storage_.get(), std::memory_order_release);
  return *storage_;
}

std::optional<std::string> DeviceIdCell::elected() const {
  if (const auto* id = elected_.load(std::memory_order_acquire)) return *id;
  return std::nullopt;
}

}  // namespace corvanelle::app
