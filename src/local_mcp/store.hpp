// The server store: the records of the local MCP servers, their lock, and the sealed file that keeps them,
// "local-mcp.bin" in the application data directory. LocalMcpState owns exactly these (with the data
// directory, the event emitter and the client for requests to the local servers); the state of the pieces
// above the store lives with them: the bridge's legacy sessions and refresh locks in bridge::BridgeState, the
// sign-ins in progress beside the sign-in command (local_mcp_commands::SignIns), and the running relay and its
// status with the relay client (relay_client::RelayState).
//
// The file is a sealed blob (token_store: nonce, AES-256-GCM, tag, under the device key) of the plaintext
// "corvanelle:local-mcp:v1", a line feed and the records as one compact JSON array. It is read once per
// process, by the first ensure_store_loaded; after that it is only written.
//
// Every change to the list goes through update_servers (update_server for one record by id): under the write
// lock the change is made and a snapshot taken, the lock is released, and the snapshot saved. A command
// answers the save's failure; background work leaves it logged.
//
// Saves are serialised and the newest snapshot wins: a snapshot older than one already saved is dropped
// (neither written nor announced), so neither the file nor the windows can go back to an older list.
// A file that could not be read or decoded is moved aside (beside it, "local-mcp.bin.unreadable-<UTC time>")
// before the first save replaces it; when the load failed because the data directory or the device key was
// unavailable, nothing is written over the file in this process, and every command that reads or changes the
// list answers why (ensure_store_loaded) before it changes anything.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "local_mcp/records.hpp"
#include "net/http.hpp"
#include "runtime/async_lock.hpp"
#include "token_store/sealed.hpp"

namespace corvanelle::local_mcp {

namespace asio = boost::asio;

inline constexpr std::string_view store_file_name = "local-mcp.bin";
inline constexpr std::string_view store_tag = "corvanelle:local-mcp:v1";
inline constexpr std::string_view changed_event = "local-mcp:changed";

// What the host gives the state when it creates it.
// The application data directory, or the framework's error text when it cannot be resolved.
using DataDirFn = std::function<std::expected<std::filesystem::path, std::string>()>;
// Sends an application event to every window: its name and its payload as JSON text (written, so the
// payload keeps its member order); an error text when it could not be sent. Callable from any thread.
using EventEmitter = std::function<std::expected<void, std::string>(std::string_view event, std::string payload)>;

// The list in stored order, under LocalMcpState::records_lock.
struct ServerList {
  std::vector<ServerRecord> records;
  std::uint64_t generation = 0;  // how many snapshots have been taken for saving
};

// A copy of the list taken for save_store, with its place in the order of snapshots.
struct StoreSnapshot {
  std::uint64_t generation = 0;
  std::vector<ServerRecord> records;
};

// The store file's own bookkeeping, behind its mutex (held for a whole save, never by anything else).
struct StoreFile {
  std::mutex mutex;
  bool unreadable = false;           // the loaded file could not be read or decoded: set it aside first
  std::uint64_t last_generation = 0; // the newest snapshot a save has handled
};

// Created once at start-up (owned by the application's state; tests own theirs) and shared by the server
// commands, the relay and the bridge.
struct LocalMcpState {
  LocalMcpState(net::Client client, DataDirFn data_dir, EventEmitter emit);
  LocalMcpState(net::Client client, std::filesystem::path data_dir, EventEmitter emit);
  LocalMcpState(const LocalMcpState&) = delete;
  LocalMcpState& operator=(const LocalMcpState&) = delete;

  net::Client client;  // for requests to the local servers

  runtime::AsyncRwLock records_lock;  // never held across a network wait or a save
  ServerList servers;
  std::atomic<bool> loaded{false};  // the file was loaded, or the attempt was made, in this process
  // Why the load failed for want of the folder or the key (then nothing is ever written), as the commands
  // answer it; set once, before `loaded`, and read only once `loaded` is seen set.
  std::optional<std::string> load_failure;

  DataDirFn data_dir;
  EventEmitter emit;
  StoreFile file;
};

// data directory / "local-mcp.bin", or unavailable with the framework's error text.
[[nodiscard]] std::expected<std::filesystem::path, token_store::TokenStoreError> store_path(const LocalMcpState& state);

// Reads the file: the records exactly as stored, or the error when the path or the device key cannot be had.
// A missing file is an empty list; a file that cannot be read, opened or decoded is an empty list too, with
// a warning, and is noted so that the first save moves it aside.
[[nodiscard]] std::expected<std::vector<ServerRecord>, token_store::TokenStoreError> load_store(LocalMcpState& state);

// Loads the file into the list the first time it is called in the process (registered servers come back
// "offline", or "ready" without a connection id). A load that failed for want of the data folder or the
// device key is logged and not retried: this call and every later one answer "the server list is
// unavailable: {why}" (the host's refusal of the folder, "the data folder … is writable by other users", or
// "the device key cannot be derived from the machine id: {error}"), and the list stays empty.
asio::awaitable<std::expected<void, std::string>> ensure_store_loaded(LocalMcpState& state);

// Seals and writes the snapshot (unless a newer one was already saved), then emits "local-mcp:changed"
// with its summaries; the event is sent even when writing failed. A dropped older snapshot is no failure.
// A failure is logged and answered: the load's failure when the store could not be loaded, otherwise "the
// server list could not be saved: {why}"; the file keeps its previous content.
asio::awaitable<std::expected<void, std::string>> save_store(LocalMcpState& state, StoreSnapshot snapshot);

// A copy of the record with exactly this id, taken under the read lock.
asio::awaitable<std::optional<ServerRecord>> find_server(LocalMcpState& state, std::string id);

// A copy of the first record whose connection id equals `connection_id` and whose organisation equals `org`,
// taken under the read lock: a relay reaches only the servers registered for its own organisation.
asio::awaitable<std::optional<ServerRecord>> find_server_by_connection(LocalMcpState& state, std::string connection_id,
                                                                       std::string org);

// A copy of the list for save_store; call it while holding the write lock, after the change.
StoreSnapshot clone_records(ServerList& list);

// Changes the list: `change` runs under the write lock and answers whether it changed anything; when it did,
// the snapshot is taken, the lock released and the list saved (save_store). The save's outcome, or none when
// nothing changed (and nothing was saved). Does not load the store: a caller that may come first loads it.
using ListChange = std::function<bool(std::vector<ServerRecord>&)>;
asio::awaitable<std::optional<std::expected<void, std::string>>> update_servers(LocalMcpState& state, ListChange change);

// What update_server came to.
struct ServerUpdate {
  bool found = false;  // a record with the id was there and `change` changed it
  std::expected<void, std::string> saved;  // the save's outcome; success when nothing was saved
};

// Changes the record with exactly this id, as update_servers does: `change` answers whether it changed the
// record (false: it left it as it was, and nothing is saved). No record with the id: not found, nothing saved.
using RecordChange = std::function<bool(ServerRecord&)>;
asio::awaitable<ServerUpdate> update_server(LocalMcpState& state, std::string id, RecordChange change);

// The plaintext of the file for a list: the tag line, then the records' JSON.
std::string store_plaintext(const std::vector<ServerRecord>& records);
// The records of a plaintext, or nothing when the tag line or the JSON does not fit.
std::optional<std::vector<ServerRecord>> parse_store_plaintext(std::string_view plaintext);

}  // namespace corvanelle::local_mcp
