/*
 * Implements the vault store: keyed SipHash-2-4 hashing for its maps, vault creation and lookup
 * under the store lock, leases that hold off idle expiry, and sweeping. Sequence numbers come from
 * next_seq under a separate lock and are drawn before the store lock is taken, so the two locks
 * never nest. Close, sweep and clear each extract a vault's node and wipe it through
 * drop_vault_entry. The VaultEntry destructor then repeats that call, finds empty maps and does
 * nothing.
 */
#include "masking/vault.hpp"

#include <unistd.h>

#include <cstring>
#include <random>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace corvanelle::masking {
namespace {

// Only shifts of 13, 16, 17, 21 and 32 are passed, so neither shift is by 64.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, const unsigned char* in, std::size_t len) {
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0, v1 = 0x646f72616e646f6dULL ^ k1;
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ k0, v3 = 0x7465646279746573ULL ^ k1;
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  const std::size_t full = len & ~std::size_t{7};
  for (std::size_t i = 0; i < full; i += 8) {
    std::uint64_t m = 0;
    for (int k = 7; k >= 0; --k) m = (m << 8) | in[i + k];
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
  // The last block holds the leftover 0 to 7 bytes, with the input length mod 256 in its top byte.
  // Inputs that differ only by trailing zero bytes therefore hash apart.
  std::uint64_t b = static_cast<std::uint64_t>(len) << 56;
  for (std::size_t k = 0; k < (len & 7); ++k) b |= static_cast<std::uint64_t>(in[full + k]) << (8 * k);
  v3 ^= b;
  round();
  round();
  v0 ^= b;
  v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

Instant steady_now() { return std::chrono::steady_clock::now(); }

std::uint64_t whole_seconds(std::chrono::nanoseconds d) {
  // Zero or negative spans report 0; others truncate, so 2.9 s reports 2.
  if (d.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

SeededHash::SeededHash() {
  std::uint64_t key[2];
  // Each SeededHash draws its own key, so every map hashes differently. If OpenSSL supplies no
  // bytes, two std::random_device draws fill each half.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key), sizeof key) != 1) {
    std::random_device rd;
    key[0] = (static_cast<std::uint64_t>(rd()) << 32) | rd();
    key[1] = (static_cast<std::uint64_t>(rd()) << 32) | rd();
  }
  k0 = key[0];
  k1 = key[1];
}

std::size_t SeededHash::operator()(std::string_view s) const {
  return static_cast<std::size_t>(siphash24(k0, k1, reinterpret_cast<const unsigned char*>(s.data()), s.size()));
}

std::size_t PlaceholderKeyHash::operator()(const PlaceholderKey& k) const {
  // Multiplying the kind by a fixed odd constant separates equal texts of different kinds; kind 0
  // adds nothing.
  return inner(k.folded) ^ (static_cast<std::size_t>(k.kind) * 0x9E3779B97F4A7C15ULL);
}

std::size_t LeaseHash::operator()(std::uint64_t n) const {
  unsigned char bytes[8];
  std::memcpy(bytes, &n, sizeof bytes);
  return inner(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

VaultEntry::VaultEntry(std::string id_, Instant now, std::shared_ptr<PlaceholderCounter> counter)
    : id(std::move(id_)), created(now), last_used(now), placeholder_counter(std::move(counter)) {}

VaultEntry::~VaultEntry() { drop_vault_entry(*this); }

// A null clock falls back to steady_clock. The placeholder counter starts at 0, and every vault
// shares it through a copy of this pointer.
VaultStore::VaultStore(std::chrono::nanoseconds idle, std::chrono::nanoseconds lease, MonotonicClock c)
    : placeholder_counter(std::make_shared<PlaceholderCounter>(0)),
      idle_limit(idle),
      lease_lifetime(lease),
      clock(c ? std::move(c) : MonotonicClock(steady_now)),
      pid(static_cast<long>(::getpid())) {}

void wipe_secret(std::string& s) {
  OPENSSL_cleanse(s.data(), s.size());
  // Growing to the capacity never reallocates; the whole buffer is then overwritten again.
  s.resize(s.capacity());
  OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

void drop_vault_entry(VaultEntry& entry) {
  // Extracting each node gives mutable access to its key, so keys are wiped as well as values.
  while (!entry.originals.empty()) {
    auto node = entry.originals.extract(entry.originals.begin());
    wipe_secret(node.key());
    wipe_secret(node.mapped());
  }
  while (!entry.placeholders.empty()) {
    auto node = entry.placeholders.extract(entry.placeholders.begin());
    wipe_secret(node.key().folded);
    wipe_secret(node.mapped());
  }
  // Swapping with fresh maps also frees the bucket arrays, which clear() would keep. Resetting
  // drops only this entry's share of the counter.
  decltype(entry.originals)().swap(entry.originals);
  decltype(entry.placeholders)().swap(entry.placeholders);
  entry.placeholder_counter.reset();
  decltype(entry.leases)().swap(entry.leases);
}

void drop_vault_entries(VaultMap& vaults) {
  while (!vaults.empty()) {
    auto node = vaults.extract(vaults.begin());
    // Vault ids are emptied and freed but not overwritten.
    node.key().clear();
    node.key().shrink_to_fit();
    drop_vault_entry(node.mapped());
  }
}

void clear_all_vaults(VaultStore& store) {
  std::lock_guard lock(store.mutex);
  drop_vault_entries(store.vaults);
}

void sweep_vault(VaultStore& store) {
  std::lock_guard lock(store.mutex);
  for (auto it = store.vaults.begin(); it != store.vaults.end();) {
    VaultEntry& v = it->second;
    for (auto l = v.leases.begin(); l != v.leases.end();) {
      // The clock is read again for each lease; a lease expiring exactly now is dropped.
      if (l->second <= store.now()) {
        l = v.leases.erase(l);
      } else {
        ++l;
      }
    }
    // A vault with any lease left survives however idle it is. Without one, it goes at exactly the
    // limit: idle 3600 s against the default 3600 s removes it.
    if (v.leases.empty() && store.now() - v.last_used >= store.idle_limit) {
      // The post-increment moves the iterator off the node before extract invalidates it.
      auto node = store.vaults.extract(it++);
      drop_vault_entry(node.mapped());
    } else {
      ++it;
    }
  }
}

std::uint64_t next_seq(VaultStore& store) {
  std::lock_guard lock(store.seq_mutex);
  return ++store.seq;
}

std::string create_vault(VaultStore& store) {
  // Vaults and leases share one sequence, so in a fresh store vault mv_4242_1 is followed by lease
  // ml_2.
  std::string id = fmt::format("mv_{}_{}", store.pid, next_seq(store));
  std::lock_guard lock(store.mutex);
  store.vaults.try_emplace(id, id, store.now(), store.placeholder_counter);
  return id;
}

std::optional<std::string> take_lease(VaultStore& store, const std::string& vault_id) {
  // The number is drawn before the lookup, so a request for a missing vault still consumes one.
  // Taking a lease does not refresh last_used.
  const std::uint64_t n = next_seq(store);
  std::lock_guard lock(store.mutex);
  auto it = store.vaults.find(vault_id);
  if (it == store.vaults.end()) return std::nullopt;
  it->second.leases[n] = store.now() + store.lease_lifetime;
  return fmt::format("ml_{}", n);
}

std::optional<std::uint64_t> parse_lease_id(std::string_view lease_id) {
  if (!lease_id.starts_with("ml_")) return std::nullopt;
  std::string_view rest = lease_id.substr(3);
  // "ml_+42" gives 42 and "ml_007" gives 7; "ml_", "ml_+" and "ml_-1" give nothing.
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // This rejects any digit that would pass UINT64_MAX: 18446744073709551615 parses, but
    // 18446744073709551616 does not.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

bool release_lease(VaultStore& store, const std::string& vault_id, std::string_view lease_id) {
  auto n = parse_lease_id(lease_id);
  if (!n) return false;
  std::lock_guard lock(store.mutex);
  auto it = store.vaults.find(vault_id);
  return it != store.vaults.end() && it->second.leases.erase(*n) == 1;
}

std::optional<VaultStatus> vault_status(VaultStore& store, const std::string& vault_id) {
  // The sweep takes and releases the store lock on its own, so an expired vault is reported as
  // absent.
  sweep_vault(store);
  std::lock_guard lock(store.mutex);
  auto it = store.vaults.find(vault_id);
  if (it == store.vaults.end()) return std::nullopt;
  const VaultEntry& v = it->second;
  const Instant now = store.now();
  const auto idle = now - v.last_used;
  VaultStatus s;
  s.vault_id = v.id;
  s.entries = v.originals.size();
  s.age_seconds = whole_seconds(now - v.created);
  s.idle_seconds = whole_seconds(idle);
  // Remaining time is truncated: with a limit of 3600 s and idle time of 10.5 s, it reports 3589.
  s.expires_in_seconds = idle >= store.idle_limit ? 0 : whole_seconds(store.idle_limit - idle);
  s.leases = 0;
  for (const auto& [n, expiry] : v.leases)
    if (expiry > now) ++s.leases;
  return s;
}

bool close_vault(VaultStore& store, const std::string& vault_id) {
  std::lock_guard lock(store.mutex);
  auto it = store.vaults.find(vault_id);
  if (it == store.vaults.end()) return false;
  auto node = store.vaults.extract(it);
  drop_vault_entry(node.mapped());
  return true;
}

}  // namespace corvanelle::masking
