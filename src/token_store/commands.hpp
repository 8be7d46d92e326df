// The session token store: the session's tokens in memory and sealed in "session.bin".
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "gateway/state.hpp"
#include "masking/vault.hpp"
#include "token_store/sealed.hpp"

namespace corvanelle::token_store {

inline constexpr std::string_view session_header = "corvanelle:session:v2";

using StoreResult = boost::asio::awaitable<std::expected<nlohmann::json, TokenStoreError>>;

// The application's data folder as the host resolves it, or why there is none ("unknown path").
using DataDir = std::expected<std::filesystem::path, std::string>;

// "session.bin" in the data folder; without one, Unavailable with the host's text.
[[nodiscard]] std::expected<std::filesystem::path, TokenStoreError> session_file_path(const DataDir& data_dir);

struct SessionTokens {
  std::string bearer;
  std::optional<std::string> refresh;
};
// The plaintext of a session file → its tokens, or nothing for any other content.
[[nodiscard]] std::optional<SessionTokens> parse_session_payload(std::string_view plaintext);
// The tokens of a session file's bytes: the blob opened with `key` and read as UTF-8 session text; nothing for
// a blob that does not open or holds no session. The plaintext is wiped before this returns.
[[nodiscard]] std::optional<SessionTokens> read_session_file(std::string_view blob, const DeviceKey& key);

[[nodiscard]] StoreResult auth_status(gateway::GatewayState& state);
[[nodiscard]] StoreResult auth_refresh_token_get(gateway::GatewayState& state);
[[nodiscard]] StoreResult auth_token_persist(gateway::GatewayState& state, const DataDir& data_dir, std::string token,
                                             std::optional<std::string> refresh);
[[nodiscard]] StoreResult auth_token_restore(gateway::GatewayState& state, const DataDir& data_dir);
[[nodiscard]] StoreResult auth_token_clear(gateway::GatewayState& state, const DataDir& data_dir,
                                           masking::VaultStore& vaults);

// Body of the start-up thread that derives the device key early.
void prewarm_token_store_key();

}  // namespace corvanelle::token_store
