// The vault store with an injected monotonic clock: ids, leases, expiry, status, close, sign-out, wiping.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include "masking/vault.hpp"

namespace corvanelle::masking {
namespace {

using namespace std::chrono_literals;

// The instant lives behind a shared pointer, so the closure handed to the store and advance() see
// the same time. advance is const because only the pointee changes.
struct FakeClock {
  std::shared_ptr<Instant> t = std::make_shared<Instant>(Instant{} + 1000h);
  MonotonicClock fn() const {
    // The lambda holds its own copy of the shared pointer, so the instant stays alive for as long
    // as the store keeps the closure.
    return [t = t] { return *t; };
  }
  void advance(std::chrono::nanoseconds d) const { *t += d; }
};

struct VaultFixture : ::testing::Test {
  FakeClock clock;
  // The members are initialised in declaration order, so clock exists before store takes
  // clock.fn(). The expiry test shows 3600 s as the idle limit and 7200 s as the lease length.
  VaultStore store{3600s, 7200s, clock.fn()};
  std::string vault(std::uint64_t n) const { return fmt::format("mv_{}_{}", ::getpid(), n); }
};

// Vaults and leases share one counter. The sequence runs vault 1, lease 2, vault 3, lease 4, lease
// 5, then a failed lease that uses up 6, so the next vault is 7.
TEST_F(VaultFixture, IdsDrawFromOneSequence) {
  EXPECT_EQ(create_vault(store), vault(1));
  EXPECT_EQ(take_lease(store, vault(1)), "ml_2");
  EXPECT_EQ(create_vault(store), vault(3));
  EXPECT_EQ(take_lease(store, vault(3)), "ml_4");
  EXPECT_EQ(take_lease(store, vault(1)), "ml_5");
  // A lease on a missing vault still draws a number but records nothing.
  EXPECT_EQ(take_lease(store, "mv_0_0"), std::nullopt);
  EXPECT_EQ(create_vault(store), vault(7));
}

TEST_F(VaultFixture, ExpiryByIdlenessAndLeases) {
  struct Case {
    const char* name;
    bool with_lease;
    std::chrono::nanoseconds elapsed;
    bool survives;
  };
  // Survival is strict. An idle vault at exactly 3600 s is swept, and a lease whose end equals the
  // sweep's now no longer keeps the vault.
  const Case cases[] = {
      {"idle just under the limit", false, 3600s - 1ns, true},
      {"idle exactly the limit", false, 3600s, false},
      {"lease keeps an idle vault", true, 7200s - 1ns, true},
      {"lease expiring at the sweep's now", true, 7200s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = create_vault(store);
    if (c.with_lease) {
      ASSERT_TRUE(take_lease(store, id));
    }
    clock.advance(c.elapsed);
    sweep_vault(store);
    EXPECT_EQ(vault_status(store, id).has_value(), c.survives);
    // Each case closes its vault, so the next case starts from a fresh one even though the clock
    // keeps moving forward.
    close_vault(store, id);
  }
}

TEST_F(VaultFixture, StatusFigures) {
  std::string id = create_vault(store);
  auto lease = take_lease(store, id);
  struct Case {
    std::chrono::nanoseconds advance;
    std::uint64_t idle, expires;
  };
  // Cumulative: 10.6 s, then 3599.4 s in all.
  const Case cases[] = {{10600ms, 10, 3589}, {3588800ms, 3599, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.idle);
    clock.advance(c.advance);
    auto s = vault_status(store, id);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->vault_id, id);
    EXPECT_EQ(s->idle_seconds, c.idle);
    // Age equals idle because nothing touched the vault after the lease was taken, so reading the
    // status does not count as use.
    EXPECT_EQ(s->age_seconds, c.idle);
    EXPECT_EQ(s->expires_in_seconds, c.expires);
    EXPECT_EQ(s->entries, 0u);
    EXPECT_EQ(s->leases, 1u);
  }
  EXPECT_TRUE(release_lease(store, id, *lease));
  EXPECT_EQ(vault_status(store, id)->leases, 0u);
}

TEST_F(VaultFixture, ReleaseLease) {
  std::string a = create_vault(store);  // seq 1
  std::string b = create_vault(store);  // seq 2
  // The two vaults took sequence numbers 1 and 2, so the leases are 3 and 4.
  ASSERT_EQ(take_lease(store, a), "ml_3");
  ASSERT_EQ(take_lease(store, b), "ml_4");
  struct Case {
    const char* name;
    std::string vault;
    const char* lease;
    bool released;
  };
  // The order matters. "ml_+3" releases lease 3, so the next case, "ml_3", must fail. A lease also
  // releases only through the vault that took it.
  const Case cases[] = {
      {"prefix alone", a, "ml_", false},
      {"negative", a, "ml_-1", false},
      {"not a number", a, "ml_x", false},
      {"other prefix", a, "lease_3", false},
      {"beyond 64 bits", a, "ml_18446744073709551616", false},
      {"sign alone", a, "ml_+", false},
      {"unknown number", a, "ml_99", false},
      {"another vault's lease", a, "ml_4", false},
      {"own lease with plus sign", a, "ml_+3", true},
      {"released twice", a, "ml_3", false},
      {"missing vault", "mv_0_0", "ml_4", false},
      {"own lease", b, "ml_4", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(release_lease(store, c.vault, c.lease), c.released);
  }
}

TEST_F(VaultFixture, CloseAndSignOut) {
  std::string a = create_vault(store);
  EXPECT_TRUE(close_vault(store, a));
  EXPECT_FALSE(close_vault(store, a));
  EXPECT_EQ(vault_status(store, a), std::nullopt);

  std::string b = create_vault(store);
  ASSERT_TRUE(take_lease(store, b));
  // placeholder_counter is a shared atomic that clearing the vaults must leave untouched.
  store.placeholder_counter->fetch_add(5);
  clear_all_vaults(store);
  EXPECT_TRUE(store.vaults.empty());
  // Vault 1, vault 2 and lease 3 already used the sequence, so the next id is 4.
  EXPECT_EQ(create_vault(store), vault(4));  // the sequence keeps counting
  EXPECT_EQ(store.placeholder_counter->load(), 5u);
}

TEST(VaultWipe, WholeBufferIsZeroed) {
  for (std::size_t len : {3u, 15u, 40u, 1000u}) {
    SCOPED_TRACE(len);
    std::string s(len, 'x');
    // reserve then resize leaves old 'x' bytes beyond the size, and the wipe must reach them too.
    s.reserve(len * 2);
    s.resize(len / 2);  // a shorter text whose old bytes still sit in the capacity
    const char* buf = s.data();
    const std::size_t cap = s.capacity();
    wipe_secret(s);
    EXPECT_EQ(s.data(), buf);  // no reallocation: the very buffer was wiped
    EXPECT_TRUE(s.empty());
    // Reading buf stays valid only because the earlier check showed that the data pointer did not
    // move.
    for (std::size_t i = 0; i < cap; ++i) ASSERT_EQ(buf[i], '\0') << i;
  }
}

TEST(VaultWipe, DropEmptiesEverything) {
  VaultStore store;
  std::string id = create_vault(store);
  // The vault map is guarded by store.mutex, so the entry is reached and dropped while holding it.
  std::lock_guard lock(store.mutex);
  VaultEntry& v = store.vaults.at(id);
  v.originals.emplace("[KISI_1]", "Ayşe Yılmaz");
  v.placeholders.emplace(PlaceholderKey{PiiKind::Person, "ayşe yılmaz"}, "[KISI_1]");
  v.leases.emplace(7, Instant{});
  drop_vault_entry(v);
  EXPECT_TRUE(v.originals.empty());
  EXPECT_TRUE(v.placeholders.empty());
  EXPECT_TRUE(v.leases.empty());
  EXPECT_EQ(v.placeholder_counter, nullptr);
}

}  // namespace
}  // namespace corvanelle::masking
