// The masking vaults: for each masking session, the two-way mapping between placeholders and the original
// texts, kept in memory only. Vault and lease ids draw from one sequence counter; placeholder numbers from one
// process-wide counter shared by every vault. Every text a vault holds is overwritten with zeros before its
// memory is released.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "masking/kinds.hpp"

namespace corvanelle::masking {

using Instant = std::chrono::steady_clock::time_point;
// The monotonic clock every vault instant is read from (injectable for tests).
using MonotonicClock = std::function<Instant()>;

// A keyed hash (SipHash-2-4) with its own random key per map.
struct SeededHash {
  SeededHash();
  std::uint64_t k0, k1;
  std::size_t operator()(std::string_view s) const;
};

struct PlaceholderKey {
  PiiKind kind;
  std::string folded;  // turkish_lowercase of the identity key
  friend bool operator==(const PlaceholderKey&, const PlaceholderKey&) = default;
};
struct PlaceholderKeyHash {
  SeededHash inner;
  std::size_t operator()(const PlaceholderKey& k) const;
};
struct StringHash {
  SeededHash inner;
  std::size_t operator()(const std::string& s) const { return inner(s); }
};
struct LeaseHash {
  SeededHash inner;
  std::size_t operator()(std::uint64_t n) const;
};

using PlaceholderCounter = std::atomic<std::uint64_t>;

struct VaultEntry {
  std::string id;
  Instant created;
  Instant last_used;
  std::unordered_map<std::string, std::string, StringHash> originals;  // placeholder → original
  std::unordered_map<PlaceholderKey, std::string, PlaceholderKeyHash> placeholders;
  std::shared_ptr<PlaceholderCounter> placeholder_counter;
  std::unordered_map<std::uint64_t, Instant, LeaseHash> leases;  // lease number → expiry

  VaultEntry(std::string id, Instant now, std::shared_ptr<PlaceholderCounter> counter);
  VaultEntry(const VaultEntry&) = delete;
  VaultEntry& operator=(const VaultEntry&) = delete;
  // Whatever way an entry goes, its texts are wiped first.
  ~VaultEntry();
};

using VaultMap = std::unordered_map<std::string, VaultEntry, StringHash>;

struct VaultStore {
  std::mutex mutex;  // the store lock: `vaults` and everything inside each entry
  VaultMap vaults;
  std::mutex seq_mutex;  // the sequence lock; never held together with the store lock
  std::uint64_t seq = 0;
  std::shared_ptr<PlaceholderCounter> placeholder_counter;
  std::chrono::nanoseconds idle_limit;
  std::chrono::nanoseconds lease_lifetime;
  MonotonicClock clock;
  long pid;  // the process id in vault ids

  explicit VaultStore(std::chrono::nanoseconds idle_limit = std::chrono::seconds(3600),
                      std::chrono::nanoseconds lease_lifetime = std::chrono::seconds(7200),
                      MonotonicClock clock = {});
  Instant now() const { return clock(); }
};

// Overwrites a text's whole buffer (its length, then its whole capacity) with zeros, in a way the optimiser
// keeps; the string stays allocated (empty) until it is destroyed.
void wipe_secret(std::string& s);

// Wipes every text of both maps, then releases the maps, the counter handle and the leases.
void drop_vault_entry(VaultEntry& entry);
// Drops every entry (each key wiped and freed, then the entry); leaves the map empty. The caller holds the
// store lock.
void drop_vault_entries(VaultMap& vaults);
// Sign-out: under the store lock, drop every vault. The sequence and placeholder counters keep counting.
void clear_all_vaults(VaultStore& store);

// Removes expired leases (expiry <= now) and vaults without a live lease idle for at least the idle limit.
void sweep_vault(VaultStore& store);
// Draws the next sequence value (under the sequence lock only).
std::uint64_t next_seq(VaultStore& store);
// Creates an empty vault and answers its id "mv_{pid}_{seq}".
std::string create_vault(VaultStore& store);
// Records a lease on the vault and answers its id "ml_{n}", or nothing when the vault does not exist.
std::optional<std::string> take_lease(VaultStore& store, const std::string& vault_id);
// Removes the lease; true exactly when one was removed. A malformed lease id takes no lock.
bool release_lease(VaultStore& store, const std::string& vault_id, std::string_view lease_id);
// Parses "ml_{n}" (an optional "+" before the digits, no other sign).
std::optional<std::uint64_t> parse_lease_id(std::string_view lease_id);

struct VaultStatus {
  std::string vault_id;
  std::uint64_t entries;
  std::uint64_t age_seconds;
  std::uint64_t idle_seconds;
  std::uint64_t expires_in_seconds;
  std::uint64_t leases;
};
// Sweeps, then reports the vault; nothing when it does not exist. Does not count as use.
std::optional<VaultStatus> vault_status(VaultStore& store, const std::string& vault_id);
// Removes the vault (no sweep); true when one was removed.
bool close_vault(VaultStore& store, const std::string& vault_id);

}  // namespace corvanelle::masking
