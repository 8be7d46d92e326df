/*
 * Guards each registry's map from subscription id to cancel sender with the registry's mutex, and
 * computes the reconnect pause. Insert replaces an older entry under the same id, remove drops an
 * entry without sending, and unsubscribe cancels the sender after releasing the lock.
 */
#include "streams/registry.hpp"

#include "runtime/random.hpp"

namespace corvanelle::streams {

runtime::CancelReceiver registry_insert(StreamRegistry& registry, const std::string& sub_id) {
  auto [sender, receiver] = runtime::cancel_pair();
  std::lock_guard lock(registry.lock);
  // Assigning drops the replaced sender while the lock is held, which closes the older flag.
  registry.entries.insert_or_assign(sub_id, std::move(sender));
  return receiver;
}

void registry_remove(StreamRegistry& registry, std::string_view sub_id) {
  std::lock_guard lock(registry.lock);
  // An absent id is a no-op, for example when unsubscribe already took the entry.
  if (auto it = registry.entries.find(sub_id); it != registry.entries.end()) registry.entries.erase(it);
}

void registry_unsubscribe(StreamRegistry& registry, std::string_view sub_id) {
  std::optional<runtime::CancelSender> taken;
  {
    std::lock_guard lock(registry.lock);
    if (auto it = registry.entries.find(sub_id); it != registry.entries.end()) {
      // Moved out so that cancel runs after the lock is released.
      taken.emplace(std::move(it->second));
      registry.entries.erase(it);
    }
  }
  if (taken) taken->cancel();
}

std::chrono::milliseconds reconnect_delay_from(std::optional<std::uint64_t> random) {
  if (!random) return std::chrono::milliseconds(1000);
  // 750 plus a value from 0 to 500, so the pause runs from 750 to 1250 ms; a random value of 1003
  // gives 1003 % 501 = 1, so 751 ms.
  return std::chrono::milliseconds(750 + *random % 501);
}

std::chrono::milliseconds reconnect_delay() { return reconnect_delay_from(runtime::random_u64()); }

}  // namespace corvanelle::streams
