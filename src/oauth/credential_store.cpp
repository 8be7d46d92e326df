/*
 * Keeps one optional credential set behind an async reader-writer lock. Loads take the shared
 * guard; saves and clears take the exclusive one.
 */
#include "oauth/credential_store.hpp"

namespace corvanelle::oauth {

CredentialCell new_credential_cell() { return std::make_shared<CredentialCellState>(); }

asio::awaitable<std::optional<OAuthCredentials>> MemoryCredentialStore::load() const {
  auto guard = co_await cell->lock.read();
  // The copy of the optional is made while the read guard is held, so a concurrent save cannot
  // change it halfway.
  co_return cell->value;
}

asio::awaitable<void> MemoryCredentialStore::save(OAuthCredentials credentials) const {
  auto guard = co_await cell->lock.write();
  cell->value = std::move(credentials);
}

asio::awaitable<void> MemoryCredentialStore::clear() const {
  auto guard = co_await cell->lock.write();
  cell->value.reset();
}

}  // namespace corvanelle::oauth
