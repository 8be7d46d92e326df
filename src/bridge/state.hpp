// The bridge's own state: the sessions it keeps with legacy SSE servers (bridge/sessions.hpp) and the locks
// that serialise token refreshes (bridge/credentials.hpp). One per process, owned by the application's state
// (tests own theirs); the relay's context (relay_client::RelayContext) points at it for the relayed requests, and
// the server commands reach it there to end a server's session. The server records themselves are the
// store's (local_mcp::LocalMcpState).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/async_lock.hpp"

namespace corvanelle::bridge {

struct BridgeSlot;  // the session slot of one legacy SSE server (bridge/sessions.hpp)

struct BridgeState {
  BridgeState() = default;
  BridgeState(const BridgeState&) = delete;
  BridgeState& operator=(const BridgeState&) = delete;

  // Server id → the lock that serialises forced token refreshes for it; entries live for the process.
  std::mutex refresh_locks_lock;
  std::map<std::string, std::shared_ptr<runtime::AsyncMutex>> refresh_locks;
  // Server id → the session slot of that legacy SSE server; the lock is held only to look a slot up or to
  // insert or remove one.
  runtime::AsyncRwLock sessions_lock;
  std::map<std::string, std::shared_ptr<BridgeSlot>> sessions;
};

}  // namespace corvanelle::bridge
