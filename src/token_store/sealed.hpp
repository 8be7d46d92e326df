// Device-bound sealing of the small secret files, and replacing a file on disk in one step.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvanelle::token_store {

struct Unavailable {
  std::string message;
};
struct Other {
  std::string message;
};
using TokenStoreError = std::variant<Unavailable, Other>;

std::string display(const TokenStoreError& error);
// {"kind": "unavailable" | "other", "message": ...}, in that member order.
nlohmann::ordered_json to_json(const TokenStoreError& error);
// The standard text of an operating-system error: "<description> (os error N)".
std::string io_error_text(int errno_value);
TokenStoreError token_store_io_error(int errno_value);

using DeviceKey = std::array<std::uint8_t, 32>;

// The key-derivation constants. They must never change: every sealed file depends on them.
inline constexpr std::string_view key_salt = "ai.corvanelle.desktop/device-key/salt/1";  // 39 characters
inline constexpr std::string_view key_info = "corvanelle sealed storage v1.0";           // 30 characters

// RFC 5869 HKDF with SHA-256.
std::string hkdf_sha256(std::string_view ikm, std::string_view salt, std::string_view info, std::size_t length);

// HKDF-SHA256 of `identifier` with the fixed salt and info, 32 bytes.
DeviceKey derive_key_from_identifier(std::string_view identifier);

// The machine's stable identifier text: /etc/machine-id, else /var/lib/dbus/machine-id (trailing white
// space removed). The sources can be replaced for tests.
[[nodiscard]] std::expected<std::string, TokenStoreError> machine_identifier();
void set_identifier_sources_for_tests(std::vector<std::filesystem::path> sources);

// The device key: derived once per process from the machine identifier and kept in a write-once cell.
[[nodiscard]] std::expected<DeviceKey, TokenStoreError> derive_device_key();

// nonce (12) | AES-256-GCM ciphertext | tag (16), no associated data.
[[nodiscard]] std::expected<std::string, TokenStoreError> seal_bytes(std::string_view plaintext, const DeviceKey& key);
// The plaintext, or nothing for any blob that does not open under `key`.
[[nodiscard]] std::optional<std::string> open_sealed(std::string_view blob, const DeviceKey& key);

// The whole file, or nullopt when it does not exist.
std::expected<std::optional<std::string>, TokenStoreError> read_whole_file(const std::filesystem::path& path);
// Creates the data directory and its missing parents, each one it creates private to the user (0700).
std::expected<void, TokenStoreError> ensure_private_dir(const std::filesystem::path& dir);

// Writes `bytes` to "<target>.tmp" (0600, never through a symbolic link), forces it to disk and renames
// it over `target`; a failure leaves `target` as it was.
[[nodiscard]] std::expected<void, TokenStoreError> write_file_atomically(const std::filesystem::path& target, std::string_view bytes);
// Test seam: called after the temporary file is on disk and before the rename.
void set_before_rename_hook_for_tests(std::function<void()> hook);

}  // namespace corvanelle::token_store
