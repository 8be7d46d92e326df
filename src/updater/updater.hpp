// Update checks: the manifest at the configured endpoint, the signature of the update it names, and the
// version it offers. On this platform the application only checks and tells; it installs nothing.
#pragma once

#include <array>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "fw/invocation.hpp"
#include "net/http.hpp"

namespace corvanelle::updater {

// A minisign public key: algorithm "Ed", key id, Ed25519 key.
struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

// Accepts the key line ("RW…", Base64 of 42 bytes) or the Base64 of a whole public-key file (comment line
// and key line).
[[nodiscard]] std::expected<PublicKey, std::string> parse_public_key(std::string_view text);

// Checks a minisign signature (the signature file's text, or the Base64 of that text) of `data`: "ED"
// signatures sign the BLAKE2b-512 digest of the data, "Ed" signatures the data itself; the global signature
// over the trusted comment must verify too.
[[nodiscard]] std::expected<void, std::string> verify_signature(std::string_view data, std::string_view signature,
                                                  const PublicKey& key);

struct PlatformEntry {
  std::string url;
  std::string signature;
};

struct Manifest {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::map<std::string, PlatformEntry> platforms;
};

[[nodiscard]] std::expected<Manifest, std::string> parse_manifest(std::string_view text);

// True when `candidate` is a later semantic version than `current` (an optional leading "v" is ignored; a
// pre-release ranks below its release). None when either is not a version.
std::optional<bool> is_newer(std::string_view candidate, std::string_view current);

// "linux-x86_64" for this build.
std::string platform_key();

// Fetches the manifest; when it offers a later version for this platform, downloads that update and
// verifies its signature. Answers null when nothing newer is offered, else
// {"available": true, "currentVersion", "version", "date", "body", "url"}.
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::json, std::string>> check_for_update(
    const net::Client& client, std::string endpoint, std::string pubkey, std::string current_version);

// The same on the calling thread with the updater's own HTTP client, as the framework's command answer.
[[nodiscard]] fw::CommandResult check_for_update_blocking(std::string_view endpoint, std::string_view pubkey,
                                            std::string_view current_version);

}  // namespace corvanelle::updater
