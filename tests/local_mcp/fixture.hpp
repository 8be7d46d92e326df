// Test helpers of the server store: a temporary data directory with a fixed device key, a recorder of
// application events, the log capture, and records to put in the store.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "local_mcp/records.hpp"
#include "local_mcp/store.hpp"
#include "net/http.hpp"
#include "runtime/runtime.hpp"
#include "support/log_capture.hpp"
#include "token_store/sealed.hpp"

namespace corvanelle::local_mcp::testing {

template <class T>
T run(asio::awaitable<T> task) {
  return runtime::block_on(std::move(task));
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

inline net::Client test_client() {
  static net::Client client = [] {
    net::ClientConfig config;
    config.user_agent = "corvanelle-test/1";
    config.redirect = net::NoRedirects{};
    return *net::build_client(std::move(config));
  }();
  return client;
}

// Every application event, in order.
struct Events {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> list;

  EventEmitter emitter() {
    return [this](std::string_view name, std::string payload) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex);
      list.emplace_back(std::string(name), std::move(payload));
      return {};
    };
  }
  std::vector<std::pair<std::string, std::string>> taken() {
    std::lock_guard lock(mutex);
    return std::exchange(list, {});
  }
};

using test::LogCapture;

inline constexpr std::string_view machine_id = "0123456789abcdef0123456789abcdef";

// A temporary directory with a machine identifier file that the device key is derived from; the data
// directory is "<dir>/data".
struct StoreDir {
  std::filesystem::path root;
  std::filesystem::path data;
  std::filesystem::path file;

  StoreDir() {
    char tmpl[] = "/tmp/corvanelle-local-mcp-XXXXXX";
    root = mkdtemp(tmpl);
    data = root / "data";
    file = data / "local-mcp.bin";
    write_file(root / "machine-id", std::string(machine_id) + "\n");
    use_machine_id();
  }
  ~StoreDir() {
    token_store::set_identifier_sources_for_tests({"/etc/machine-id", "/var/lib/dbus/machine-id"});
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  void use_machine_id() const { token_store::set_identifier_sources_for_tests({root / "machine-id"}); }
  void lose_machine_id() const { token_store::set_identifier_sources_for_tests({root / "no-machine-id"}); }

  token_store::DeviceKey key() const { return token_store::derive_key_from_identifier(machine_id); }

  // Writes the file as a store of this device would, from its plaintext.
  void write_sealed(std::string_view plaintext) const {
    std::filesystem::create_directories(data);
    write_file(file, *token_store::seal_bytes(plaintext, key()));
  }
  // The plaintext of the file, or nullopt when it does not open under the key.
  std::optional<std::string> plaintext() const { return token_store::open_sealed(read_file(file), key()); }
  // Files of the data directory other than the store itself, by name.
  std::vector<std::string> set_aside() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(data)) {
      const auto name = e.path().filename().string();
      if (name.starts_with("local-mcp.bin.unreadable-")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

inline ServerRecord make_record(std::string id, ServerStatus status, std::optional<std::string> connection_id = {},
                                std::optional<std::string> org_id = {}) {
  ServerRecord r;
  r.id = std::move(id);
  r.name = "server " + r.id;
  r.url = "http://127.0.0.1:3000/mcp";
  r.status = status;
  r.connection_id = std::move(connection_id);
  r.org_id = std::move(org_id);
  if (r.connection_id) r.relay_token = "dr1.org.dev.relay-secret-" + r.id;
  r.added_at = "2026-03-14T09:26:53Z";
  return r;
}

// A change to the list in the store's one pattern: write lock, change, snapshot, unlock, save.
inline asio::awaitable<void> change(LocalMcpState& state, std::function<void(std::vector<ServerRecord>&)> edit) {
  co_await ensure_store_loaded(state);
  auto guard = co_await state.records_lock.write();
  edit(state.servers.records);
  StoreSnapshot snapshot = clone_records(state.servers);
  guard.unlock();
  co_await save_store(state, std::move(snapshot));
}

inline std::vector<ServerRecord> records_of(LocalMcpState& state) {
  return run([](LocalMcpState& s) -> asio::awaitable<std::vector<ServerRecord>> {
    co_await ensure_store_loaded(s);
    auto guard = co_await s.records_lock.read();
    co_return s.servers.records;
  }(state));
}

}  // namespace corvanelle::local_mcp::testing
