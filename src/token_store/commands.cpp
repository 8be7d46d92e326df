/*
 * Keeps the session's bearer and refresh tokens in the gateway state and in a sealed "session.bin"
 * in the data folder. Persist and restore run in a fixed order: check or read the file, derive the
 * device key, seal or open the blob, then update the two locked values. Clear resets the values
 * and removes the file. Each command answers a JSON value or a TokenStoreError. Plaintext copies
 * of the tokens are wiped with OPENSSL_cleanse once they have been sealed or parsed.
 */
#include "token_store/commands.hpp"

#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include "runtime/log.hpp"
#include "runtime/utf8.hpp"

namespace corvanelle::token_store {
namespace {

// A token with a line break or NUL would break the file's line format and the authorization header.
bool storable(std::string_view token) { return token.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

// OPENSSL_cleanse overwrites the bytes in place; the string keeps its size, so callers must not
// read it as a token afterwards.
void wipe(std::string& s) { OPENSSL_cleanse(s.data(), s.size()); }

}  // namespace

std::expected<std::filesystem::path, TokenStoreError> session_file_path(const DataDir& data_dir) {
  if (!data_dir) return std::unexpected(Unavailable{data_dir.error()});
  return *data_dir / "session.bin";
}

// Expects the header line, then the bearer, then an optional refresh. "<header>\nabc\n" gives
// bearer "abc" and no refresh, because nothing follows the last line break. Persist writes an
// empty refresh in exactly that form, so it round-trips. With no second line break, the whole rest
// is the bearer.
std::optional<SessionTokens> parse_session_payload(std::string_view text) {
  const std::string prefix = std::string(session_header) + "\n";
  if (!text.starts_with(prefix)) return std::nullopt;
  text.remove_prefix(prefix.size());
  SessionTokens tokens;
  const auto lf = text.find('\n');
  tokens.bearer = std::string(text.substr(0, lf));
  if (lf != std::string_view::npos && lf + 1 < text.size()) tokens.refresh = std::string(text.substr(lf + 1));
  return tokens;
}

std::optional<SessionTokens> read_session_file(std::string_view blob, const DeviceKey& key) {
  auto plaintext = open_sealed(blob, key);
  if (!plaintext) return std::nullopt;
  std::optional<SessionTokens> tokens;
  // Text that is not valid UTF-8 is treated as no session. The plaintext is wiped on every path.
  if (runtime::is_valid_utf8(*plaintext)) tokens = parse_session_payload(*plaintext);
  wipe(*plaintext);
  return tokens;
}

StoreResult auth_status(gateway::GatewayState& state) {
  // A read lock only; the answer is {"hasToken": bool} and never reveals the token.
  auto guard = co_await state.bearer->lock.read();
  co_return nlohmann::json{{"hasToken", state.bearer->value.has_value()}};
}

StoreResult auth_refresh_token_get(gateway::GatewayState& state) {
  auto guard = co_await state.refresh->lock.read();
  if (!state.refresh->value) co_return nullptr;
  co_return *state.refresh->value;
}

StoreResult auth_token_persist(gateway::GatewayState& state, const DataDir& data_dir, std::string token,
                               std::optional<std::string> refresh) {
  // The check runs before any state changes, so a rejected token leaves both memory and disk
  // untouched.
  if (!storable(token) || (refresh && !storable(*refresh))) {
    co_return std::unexpected(Other{"a token holds a line break or NUL byte and cannot be stored"});
  }
  // Without a new refresh token, the one already in memory is kept and re-written, so persisting
  // only a bearer does not drop the stored refresh.
  if (!refresh) {
    auto guard = co_await state.refresh->lock.read();
    refresh = state.refresh->value;
  }
  {
    auto guard = co_await state.bearer->lock.write();
    state.bearer->value = token;
  }
  {
    auto guard = co_await state.refresh->lock.write();
    state.refresh->value = refresh;
  }
  auto path = session_file_path(data_dir);
  if (!path) co_return std::unexpected(path.error());
  auto key = derive_device_key();
  if (!key) co_return std::unexpected(key.error());
  if (auto dir = ensure_private_dir(path->parent_path()); !dir) co_return std::unexpected(dir.error());
  std::string plaintext = fmt::format("{}\n{}\n{}", session_header, token, refresh.value_or(""));
  auto blob = seal_bytes(plaintext, *key);
  wipe(plaintext);
  wipe(token);
  if (!blob) co_return std::unexpected(blob.error());
  if (auto written = write_file_atomically(*path, *blob); !written) co_return std::unexpected(written.error());
  co_return nullptr;
}

StoreResult auth_token_restore(gateway::GatewayState& state, const DataDir& data_dir) {
  auto path = session_file_path(data_dir);
  if (!path) co_return std::unexpected(path.error());
  auto bytes = read_whole_file(*path);
  if (!bytes) co_return std::unexpected(bytes.error());
  // No file means there is no session to restore: the answer is false, not an error. A blob that
  // does not open under this key, or holds no session, also answers false.
  if (!*bytes) co_return false;
  auto key = derive_device_key();
  if (!key) co_return std::unexpected(key.error());
  auto tokens = read_session_file(**bytes, *key);
  if (!tokens) co_return false;
  {
    auto guard = co_await state.bearer->lock.write();
    state.bearer->value = std::move(tokens->bearer);
  }
  {
    auto guard = co_await state.refresh->lock.write();
    state.refresh->value = std::move(tokens->refresh);
  }
  co_return true;
}

StoreResult auth_token_clear(gateway::GatewayState& state, const DataDir& data_dir, masking::VaultStore& vaults) {
  // The vaults are cleared before the tokens, even if removing the file then fails.
  masking::clear_all_vaults(vaults);
  {
    auto guard = co_await state.bearer->lock.write();
    state.bearer->value.reset();
  }
  {
    auto guard = co_await state.refresh->lock.write();
    state.refresh->value.reset();
  }
  auto path = session_file_path(data_dir);
  if (!path) co_return std::unexpected(path.error());
  std::error_code ec;
  std::filesystem::remove(*path, ec);
  // A file that is already gone counts as cleared.
  if (ec && ec != std::errc::no_such_file_or_directory) co_return std::unexpected(token_store_io_error(ec.value()));
  co_return nullptr;
}

void prewarm_token_store_key() {
  if (auto key = derive_device_key(); !key) {
    // The logger is created on the first failure only.
    static const runtime::Logger log = runtime::module_logger("app_lib::token_store");
    log->warn("token-store key prewarm failed (restore will retry): {}", display(key.error()));
  }
}

}  // namespace corvanelle::token_store
