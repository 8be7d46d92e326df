// The device id elected once per run by the front end.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace corvanelle::app {

// A set-once cell: empty until the first election, never changed afterwards.
class DeviceIdCell {
 public:
  DeviceIdCell() = default;
  DeviceIdCell(const DeviceIdCell&) = delete;
  DeviceIdCell& operator=(const DeviceIdCell&) = delete;

  // Stores `candidate` if no id is elected yet; answers the elected id either way. Exactly one candidate
  // is ever stored, also when several calls arrive together.
  std::string elect(std::string candidate);
  // The elected id, or nullopt while none is. Never blocks.
  std::optional<std::string> elected() const;

 private:
  std::mutex electing_;
  std::unique_ptr<const std::string> storage_;
  std::atomic<const std::string*> elected_{nullptr};
};

}  // namespace corvanelle::app
