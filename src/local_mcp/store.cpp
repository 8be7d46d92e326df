/*
 * Keeps the server list encrypted in a file and in memory behind a read-write lock.
 * ensure_store_loaded loads it once: a missing folder or device key is remembered, returned to
 * every later caller and stops every save, while an unreadable file gives an empty list and is set
 * aside before the next write. update_servers and update_server apply a callback under the write
 * lock, take a numbered copy and pass it to save_store, which writes it on a blocking thread under
 * the file mutex, drops copies older than the last one written and emits a changed event. The
 * plaintext is a tag line and the records' JSON array.
 */
#include "local_mcp/store.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <system_error>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "local_mcp/summary.hpp"
#include "runtime/clock.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

namespace corvanelle::local_mcp {

namespace {

// The log targets of this file's records: the file's own, and the store's as the module shares it.
const runtime::Logger file_logger = runtime::module_logger("app_lib::local_mcp::store");
const runtime::Logger logger = runtime::module_logger("app_lib::local_mcp");

using token_store::TokenStoreError;

// Each alternative of the error carries a message, which the visitor returns whatever the
// alternative.
std::string error_message(const TokenStoreError& error) {
  return std::visit([](const auto& e) { return e.message; }, error);
}

// OPENSSL_cleanse is used so that clearing the plaintext is not optimised away.
void wipe(std::string& s) { OPENSSL_cleanse(s.data(), s.size()); }

// "20260314T092653Z": the UTC time of a set-aside file's name, clamped at the epoch like every time stamp.
std::string file_time_stamp() {
  std::string iso = runtime::utc_now_iso8601();
  std::erase(iso, '-');
  std::erase(iso, ':');
  return iso;
}

// Moves the unreadable store file to "<name>.unreadable-<time>" beside it, never over another file. The
// new path, nothing when the file is gone already, or the system's error.
std::expected<std::optional<std::filesystem::path>, TokenStoreError> move_aside(const std::filesystem::path& path) {
  const std::string base = fmt::format("{}.unreadable-{}", path.filename().string(), file_time_stamp());
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto target = path.parent_path() / (attempt == 0 ? base : fmt::format("{}-{}", base, attempt));
    // RENAME_NOREPLACE fails with EEXIST instead of replacing a file, so a taken name moves on to
    // the "-1", "-2" and later suffixes, up to "-99".
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    const int e = errno;
    // The source is gone, so there is nothing left to set aside.
    if (e == ENOENT) return std::optional<std::filesystem::path>{};
    if (e != EEXIST) return std::unexpected(token_store::token_store_io_error(e));
  }
  // All 100 names were taken.
  return std::unexpected(token_store::token_store_io_error(EEXIST));
}

// A failure to read or write the store: the token store's error, as logged, and why, as the commands say it.
struct StoreFailure {
  TokenStoreError error;
  std::string reason;

  // reason is built from the member error, which is ready because it is declared before reason.
  StoreFailure(TokenStoreError e) : error(std::move(e)), reason(error_message(error)) {}
  StoreFailure(TokenStoreError e, std::string why) : error(std::move(e)), reason(std::move(why)) {}
};

struct StoreAccess {
  std::filesystem::path path;
  token_store::DeviceKey key;
};

// The file's path and the device key, or why the store cannot be used: the host's refusal of the data folder
// in its own words, or the device key that cannot be had.
std::expected<StoreAccess, StoreFailure> store_access(const LocalMcpState& state) {
  auto path = store_path(state);
  if (!path) return std::unexpected(StoreFailure(path.error()));
  // The key is derived anew on every read and write.
  auto key = token_store::derive_device_key();
  if (!key) {
    std::string why = fmt::format("the device key cannot be derived from the machine id: {}", error_message(key.error()));
    return std::unexpected(StoreFailure(key.error(), std::move(why)));
  }
  return StoreAccess{std::move(*path), *key};
}

// Seals the snapshot and replaces the file with it; a file noted as unreadable is moved aside first.
std::expected<void, StoreFailure> write_store(LocalMcpState& state, const std::vector<ServerRecord>& records) {
  auto access = store_access(state);
  if (!access) return std::unexpected(std::move(access.error()));
  const auto& path = access->path;
  if (auto dir = token_store::ensure_private_dir(path.parent_path()); !dir) return std::unexpected(dir.error());
  std::string plaintext = store_plaintext(records);
  auto blob = token_store::seal_bytes(plaintext, access->key);
  // The plaintext is cleared before the seal's result is checked, so it is wiped on failure too.
  wipe(plaintext);
  if (!blob) return std::unexpected(blob.error());
  if (state.file.unreadable) {
    auto aside = move_aside(path);
    if (!aside) {
      return std::unexpected(TokenStoreError(
          token_store::Other{fmt::format("the unreadable store file could not be moved aside: {}", error_message(aside.error()))}));
    }
    if (*aside) {
      file_logger->warn("local-mcp store: moved the unreadable {} aside to {}", store_file_name, (*aside)->filename().string());
    }
    // Cleared only after the move succeeded; a failed move ends the save above, so the unreadable
    // file is never overwritten. The caller holds state.file.mutex here, as load_records does when
    // it sets the flag.
    state.file.unreadable = false;
  }
  if (auto written = token_store::write_file_atomically(path, *blob); !written) return std::unexpected(written.error());
  return {};
}

// load_store, with why the store cannot be used as the commands say it.
std::expected<std::vector<ServerRecord>, StoreFailure> load_records(LocalMcpState& state) {
  auto access = store_access(state);
  if (!access) return std::unexpected(std::move(access.error()));
  auto bytes = token_store::read_whole_file(access->path);
  // A file that cannot be read starts an empty list and is flagged, so the next save moves it
  // aside instead of writing over it.
  if (!bytes) {
    file_logger->warn("local-mcp store unreadable ({}); starting empty", error_message(bytes.error()));
    std::lock_guard lock(state.file.mutex);
    state.file.unreadable = true;
    return std::vector<ServerRecord>{};
  }
  // No file yet: an empty list, with nothing to set aside.
  if (!*bytes) return std::vector<ServerRecord>{};
  std::optional<std::vector<ServerRecord>> records;
  // A seal that does not open and a plaintext that does not parse both end below as an unreadable
  // file.
  if (auto plaintext = token_store::open_sealed(**bytes, access->key)) {
    records = parse_store_plaintext(*plaintext);
    wipe(*plaintext);
  }
  if (!records) {
    file_logger->warn("local-mcp store did not decrypt/decode; starting empty");
    std::lock_guard lock(state.file.mutex);
    state.file.unreadable = true;
    return std::vector<ServerRecord>{};
  }
  return std::move(*records);
}

}  // namespace

LocalMcpState::LocalMcpState(net::Client client, DataDirFn data_dir, EventEmitter emit)
    : client(std::move(client)), data_dir(std::move(data_dir)), emit(std::move(emit)) {}

// The fixed folder is wrapped as a DataDirFn that always returns it.
LocalMcpState::LocalMcpState(net::Client client, std::filesystem::path dir, EventEmitter emit)
    : LocalMcpState(
          std::move(client), [dir = std::move(dir)]() -> std::expected<std::filesystem::path, std::string> { return dir; },
          std::move(emit)) {}

std::expected<std::filesystem::path, TokenStoreError> store_path(const LocalMcpState& state) {
  // Both a missing folder function and its refusal are reported as Unavailable.
  if (!state.data_dir) return std::unexpected(token_store::Unavailable{"no application data directory"});
  auto dir = state.data_dir();
  if (!dir) return std::unexpected(token_store::Unavailable{dir.error()});
  return *dir / store_file_name;
}

std::string store_plaintext(const std::vector<ServerRecord>& records) {
  // The tag line guards the decoded text: an empty list is the tag, a newline and "[]".
  std::string out(store_tag);
  out.push_back('\n');
  out += write_records(records);
  return out;
}

std::optional<std::vector<ServerRecord>> parse_store_plaintext(std::string_view plaintext) {
  // The size check comes first so that indexing the byte after the tag stays in range.
  if (plaintext.size() < store_tag.size() + 1 || !plaintext.starts_with(store_tag) ||
      plaintext[store_tag.size()] != '\n') {
    return std::nullopt;
  }
  auto records = read_records(plaintext.substr(store_tag.size() + 1));
  if (!records) return std::nullopt;
  return std::move(*records);
}

std::expected<std::vector<ServerRecord>, TokenStoreError> load_store(LocalMcpState& state) {
  auto records = load_records(state);
  // The commands' reason is dropped; callers get the token store's error only.
  if (!records) return std::unexpected(std::move(records.error().error));
  return std::move(*records);
}

asio::awaitable<std::expected<void, std::string>> ensure_store_loaded(LocalMcpState& state) {
  if (!state.loaded.load(std::memory_order_acquire)) {
    // Checked again under the write lock so only the first of several waiting coroutines loads;
    // the others find loaded set.
    auto guard = co_await state.records_lock.write();
    if (!state.loaded.load(std::memory_order_acquire)) {
      auto load = [&state] { return load_records(state); };
      // The file read and decryption run on a blocking thread, with the write lock held so no one
      // sees a half-loaded list.
      auto loaded = co_await runtime::run_blocking(std::move(load));
      if (loaded) {
        for (auto& r : *loaded) {
          if (r.status == ServerStatus::online || r.status == ServerStatus::offline) {
            // Presence from an earlier run is not kept: a record with a connection waits offline
            // until its relay reports, one without goes back to ready.
            r.status = r.connection_id ? ServerStatus::offline : ServerStatus::ready;
          }
        }
        state.servers.records = std::move(*loaded);
      } else {
        logger->warn("local-mcp store unavailable: {}", token_store::display(loaded.error().error));
        // Only a missing folder or device key gets here; the list stays empty and the failure is
        // kept for the whole run.
        state.load_failure = fmt::format("the server list is unavailable: {}", loaded.error().reason);
      }
      // Set after both outcomes, so a failed load is never retried.
      state.loaded.store(true, std::memory_order_release);
    }
  }
  if (state.load_failure) co_return std::unexpected(*state.load_failure);
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> save_store(LocalMcpState& state, StoreSnapshot snapshot) {
  // A named job: g++ 12 mishandles a capturing lambda built inside a co_await expression.
  auto job = [&state, snapshot = std::move(snapshot)]() -> std::expected<void, std::string> {
    // One save at a time, and the file and the windows only ever move on to a newer list.
    std::lock_guard lock(state.file.mutex);
    // Snapshots are numbered under the write lock but their jobs may run in any order: if 6 is
    // written first, a later job with 5 is dropped and the file keeps 6.
    if (snapshot.generation < state.file.last_generation) {
      logger->debug("local-mcp: dropped the save of an older server list");
      return {};
    }
    state.file.last_generation = snapshot.generation;
    std::expected<void, std::string> saved;
    // A load that failed for want of the folder or the key leaves the user's file alone for the whole run.
    if (state.loaded.load(std::memory_order_acquire) && state.load_failure) {
      logger->warn("local-mcp store save skipped: the store could not be loaded, so {} is left as it is",
                   store_file_name);
      saved = std::unexpected(*state.load_failure);
    } else if (auto written = write_store(state, snapshot.records); !written) {
      logger->warn("local-mcp store save failed: {}", token_store::display(written.error().error));
      saved = std::unexpected(fmt::format("the server list could not be saved: {}", written.error().reason));
    }
    // The changed event goes out whether the save worked, failed or was skipped, carrying
    // summaries of this snapshot.
    if (state.emit) {
      auto emitted = state.emit(changed_event, write_server_summaries(summarize_servers(snapshot.records)));
      if (!emitted) logger->warn("local-mcp emit failed: {}", emitted.error());
    }
    return saved;
  };
  // The file mutex is taken inside the job on the blocking thread, not in the coroutine.
  co_return co_await runtime::run_blocking(std::move(job));
}

asio::awaitable<std::optional<ServerRecord>> find_server(LocalMcpState& state, std::string id) {
  auto guard = co_await state.records_lock.read();
  // A copy is returned, so the caller keeps nothing that points into the list after the lock is
  // let go.
  if (const ServerRecord* r = find_record(state.servers.records, id)) co_return *r;
  co_return std::nullopt;
}

asio::awaitable<std::optional<ServerRecord>> find_server_by_connection(LocalMcpState& state, std::string connection_id,
                                                                       std::string org) {
  auto guard = co_await state.records_lock.read();
  for (const auto& r : state.servers.records) {
    // Both the connection id and the organisation must match; a record without either is passed
    // over.
    if (r.connection_id && *r.connection_id == connection_id && r.org_id && *r.org_id == org) co_return r;
  }
  co_return std::nullopt;
}

// Pre-increment, so the first snapshot is 1 and each later one is one higher; update_servers calls
// it with the write lock held.
StoreSnapshot clone_records(ServerList& list) { return StoreSnapshot{++list.generation, list.records}; }

asio::awaitable<std::optional<std::expected<void, std::string>>> update_servers(LocalMcpState& state, ListChange change) {
  StoreSnapshot snapshot;
  {
    auto guard = co_await state.records_lock.write();
    // A change that reports nothing changed gives none: no save and no event.
    if (!change(state.servers.records)) co_return std::nullopt;
    // The copy is taken under the lock, which is let go before the slower save.
    snapshot = clone_records(state.servers);
  }
  co_return co_await save_store(state, std::move(snapshot));
}

asio::awaitable<ServerUpdate> update_server(LocalMcpState& state, std::string id, RecordChange change) {
  bool found = false;
  // found becomes true only when the record exists and the change reports a change.
  ListChange on_list = [&](std::vector<ServerRecord>& records) {
    ServerRecord* record = find_record(records, id);
    found = record != nullptr && change(*record);
    return found;
  };
  auto saved = co_await update_servers(state, std::move(on_list));
  // When nothing was saved the update carries success, so callers tell the cases apart by found.
  co_return ServerUpdate{found, saved ? std::move(*saved) : std::expected<void, std::string>{}};
}

}  // namespace corvanelle::local_mcp
