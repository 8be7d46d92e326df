// The in-memory credential store: one set of credentials in a cell that the store and its caller share.
// The sign-in saves what the code exchange obtained into a new, empty cell and reads it back; a refresh
// starts from a cell holding a copy of the stored credentials. Nothing here touches the disk.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "oauth/types.hpp"
#include "runtime/async_lock.hpp"

namespace corvanelle::oauth {

namespace asio = boost::asio;

struct CredentialCellState {
  runtime::AsyncRwLock lock;
  std::optional<OAuthCredentials> value;
};
using CredentialCell = std::shared_ptr<CredentialCellState>;

CredentialCell new_credential_cell();

// Holds one handle to a cell. None of its operations fails; each holds the lock only for the copy.
struct MemoryCredentialStore {
  CredentialCell cell;

  asio::awaitable<std::optional<OAuthCredentials>> load() const;
  asio::awaitable<void> save(OAuthCredentials credentials) const;
  asio::awaitable<void> clear() const;
};

}  // namespace corvanelle::oauth
