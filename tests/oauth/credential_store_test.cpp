#include "oauth/credential_store.hpp"

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"

namespace corvanelle::oauth {
namespace {

TEST(CredentialStore, SharedCellLoadSaveClear) {
  runtime::block_on([]() -> asio::awaitable<void> {
    const CredentialCell cell = new_credential_cell();
    const MemoryCredentialStore store{cell};
    EXPECT_FALSE(co_await store.load());
    OAuthCredentials c;
    c.client_id = "c";
    c.client_secret = "s";
    co_await store.save(c);
    EXPECT_EQ(co_await store.load(), c);
    EXPECT_EQ(cell->value, c);  // the caller's handle sees the same value
    co_await store.clear();
    EXPECT_FALSE(co_await store.load());
    co_await store.save(c);
    EXPECT_EQ(co_await store.load(), c);
    // A second store on another cell leaves the first cell as it is.
    const MemoryCredentialStore other{new_credential_cell()};
    co_await other.clear();
    EXPECT_EQ(cell->value, c);
  }());
}

}  // namespace
}  // namespace corvanelle::oauth
