// Subscription registries: a subscription id → the sending side of that stream's cancellation flag.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "runtime/cancel.hpp"

namespace corvanelle::streams {

struct StreamRegistry {
  std::mutex lock;
  std::map<std::string, runtime::CancelSender, std::less<>> entries;
};

// One namespace for the chat turn, the thread timeline and the run replay.
struct ChatStreamRegistry : StreamRegistry {};
struct ThreadStreamRegistry : StreamRegistry {};
struct SpaceStreamRegistry : StreamRegistry {};
struct InboxStreamRegistry : StreamRegistry {};

// Registers `sub_id` with a new flag, replacing (and so closing) any older subscription under that id.
runtime::CancelReceiver registry_insert(StreamRegistry& registry, const std::string& sub_id);

// Takes out whatever entry is under `sub_id` and closes its flag; sends nothing.
void registry_remove(StreamRegistry& registry, std::string_view sub_id);

// The unsubscribe steps: takes out the entry, then sends true on it (outside the lock) and drops it.
void registry_unsubscribe(StreamRegistry& registry, std::string_view sub_id);

// Removes `sub_id` from its registry when the owning task ends, however it ends.
class RegistryGuard {
 public:
  RegistryGuard(StreamRegistry& registry, std::string sub_id) : registry_(registry), sub_id_(std::move(sub_id)) {}
  RegistryGuard(const RegistryGuard&) = delete;
  RegistryGuard& operator=(const RegistryGuard&) = delete;
  ~RegistryGuard() { registry_remove(registry_, sub_id_); }

 private:
  StreamRegistry& registry_;
  std::string sub_id_;
};

// The pause between connections of the reconnecting streams: 750 to 1250 ms, 1000 ms without randomness.
std::chrono::milliseconds reconnect_delay();
// The same computation from a given random value (none: the random source failed).
std::chrono::milliseconds reconnect_delay_from(std::optional<std::uint64_t> random);

}  // namespace corvanelle::streams
