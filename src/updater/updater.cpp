/*
 * Fetches an update manifest, decides whether it offers a later version for this build, and
 * authenticates the named update before reporting it. check_for_update fetches the manifest JSON
 * and reads it with parse_manifest. It compares the manifest's version with the running one
 * through is_newer, which parses semantic versions and orders pre-releases. It then picks the
 * entry for platform_key(), downloads that file and answers only once verify_signature accepts it
 * under the key decoded by parse_public_key. Signatures use the minisign layout and are checked
 * with OpenSSL's Ed25519, optionally over a BLAKE2b-512 digest. check_for_update_blocking runs the
 * same coroutine on the calling thread with one HTTP client that is built on its first call and
 * kept for later calls.
 */
#include "updater/updater.hpp"

#include <openssl/evp.h>

#include <charconv>
#include <cstring>
#include <memory>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "config/app_config.hpp"
#include "corvanelle/build_settings.hpp"
#include "runtime/base64.hpp"
#include "runtime/runtime.hpp"

namespace corvanelle::updater {
namespace {

// Upper bound on the downloaded update body, 2^30 bytes, passed as max_body_size; the manifest
// request has its own 1 MiB cap.
constexpr std::uint64_t max_update_size = 1ull << 30;

// Strips only space, tab, CR and LF from both ends; other control bytes and non-ASCII white space
// are kept, and all-blank input gives an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Splits on LF and drops one CR at each line's end, so CRLF text gives the same lines. A final
// newline adds no empty last line because the loop stops once the text is used up, but blank lines
// in the middle are kept. Empty text gives no lines, and the views point into `text`.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Builds an OpenSSL key from the 32 raw bytes and runs a one-shot EVP_DigestVerify with no digest,
// as Ed25519 requires. A failure to build the key or context counts as a failed check, so callers
// only see true or false.
bool ed25519_verify(const std::array<unsigned char, 32>& key, std::string_view message, std::string_view sig) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// Raw 64-byte BLAKE2b-512 digest through one EVP_Digest call; nullopt when OpenSSL fails or
// reports another length, so a short digest is never verified.
std::optional<std::string> blake2b512(std::string_view data) {
  std::string digest(64, '\0');
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &length,
                 EVP_blake2b512(), nullptr) != 1 ||
      length != 64)
    return std::nullopt;
  return digest;
}

// A parsed semantic version; `pre` is the text after '-', empty for a release, and any build
// metadata after '+' is dropped before parsing.
struct Version {
  unsigned long long major = 0, minor = 0, patch = 0;
  std::string pre;
};

// A semantic-version numeric identifier: non-empty, digits only, and no leading zero except "0"
// itself. from_chars takes no sign for an unsigned type and reports values past 64 bits as out of
// range, and the end check refuses trailing text. So "42" and "0" pass while "007", "1a" and "+1"
// give nullopt.
std::optional<unsigned long long> number(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  unsigned long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<Version> parse_version(std::string_view s) {
  // An optional 'v' or 'V' is dropped. Metadata is cut at the first '+', and everything after the
  // first '-' is the pre-release, which may itself hold '-' or '.'.
  if (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
  if (auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  Version v;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(s.substr(dash + 1));
    if (v.pre.empty()) return std::nullopt;
    s = s.substr(0, dash);
  }
  auto d1 = s.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  auto d2 = s.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  auto a = number(s.substr(0, d1)), b = number(s.substr(d1 + 1, d2 - d1 - 1)), c = number(s.substr(d2 + 1));
  if (!a || !b || !c) return std::nullopt;
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  return v;
}

// Pre-release identifiers compared as semantic versioning orders them.
int compare_pre(std::string_view a, std::string_view b) {
  // An empty pre-release is a release and ranks above any pre-release, hence 1 when only `a` is
  // empty.
  if (a == b) return 0;
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  // Walks the dot-separated identifiers in pairs. Numbers compare by value and rank below
  // non-numeric identifiers, which compare as strings. For example, in "alpha.1" against
  // "alpha.beta" the first pair is equal and then numeric 1 loses to "beta", giving -1.
  while (true) {
    auto ea = a.find('.'), eb = b.find('.');
    auto pa = a.substr(0, ea), pb = b.substr(0, eb);
    auto na = number(pa), nb = number(pb);
    int c = 0;
    if (na && nb)
      c = *na < *nb ? -1 : (*na > *nb ? 1 : 0);
    else if (na)
      c = -1;
    else if (nb)
      c = 1;
    else
      c = pa < pb ? -1 : (pa > pb ? 1 : 0);
    if (c != 0) return c;
    // All shared identifiers were equal, so the side with more identifiers ranks higher: "alpha"
    // against "alpha.1" returns -1 here.
    if (ea == std::string_view::npos && eb == std::string_view::npos) return 0;
    if (ea == std::string_view::npos) return -1;
    if (eb == std::string_view::npos) return 1;
    a.remove_prefix(ea + 1);
    b.remove_prefix(eb + 1);
  }
}

// A missing or non-string member reads as the empty string, so callers test emptiness instead of
// presence.
std::string string_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
  text = trim(text);
  auto raw = runtime::base64_decode(text);
  // The whole text is first tried as Base64. When the decoded bytes hold the file's comment
  // marker, the key is taken from the last non-blank line that does not start with the marker, and
  // that line is decoded in turn.
  if (raw && raw->find("untrusted comment:") != std::string::npos) {
    // The Base64 of a whole public-key file: the key is its last non-empty line.
    auto lines = lines_of(*raw);
    std::string_view key_line;
    for (auto line : lines)
      if (!trim(line).empty() && trim(line).rfind("untrusted comment:", 0) != 0) key_line = trim(line);
    raw = runtime::base64_decode(key_line);
  }
  // A key decodes to 42 bytes: the tag "Ed", an 8-byte key id at offset 2 and the 32-byte Ed25519
  // key at offset 10.
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") return std::unexpected("the update public key is not valid");
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

std::expected<void, std::string> verify_signature(std::string_view data, std::string_view signature,
                                                  const PublicKey& key) {
  std::string text(trim(signature));
  // Text that already holds the comment marker is taken as the signature file itself; anything
  // else must be that file in Base64.
  if (text.find("untrusted comment:") == std::string::npos) {
    auto decoded = runtime::base64_decode(text);
    if (!decoded) return std::unexpected("the update signature is not valid");
    text = std::move(*decoded);
  }
  // The first four lines are the untrusted comment, the Base64 signature, the trusted comment and
  // the Base64 global signature; any later lines are ignored.
  auto lines = lines_of(text);
  if (lines.size() < 4 || lines[0].rfind("untrusted comment:", 0) != 0 ||
      lines[2].rfind("trusted comment: ", 0) != 0)
    return std::unexpected("the update signature is not valid");
  auto sig = runtime::base64_decode(trim(lines[1]));
  auto global = runtime::base64_decode(trim(lines[3]));
  // The signature line decodes to 74 bytes: a 2-byte algorithm tag, the 8-byte key id and the
  // 64-byte signature. The global signature is a bare 64 bytes.
  if (!sig || sig->size() != 74 || !global || global->size() != 64)
    return std::unexpected("the update signature is not valid");
  const auto algorithm = sig->substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return std::unexpected("the update signature is not valid");
  // The key id is compared before any cryptography, so a signature made with another key gets its
  // own message.
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0)
    return std::unexpected("the update was signed with a different key");
  const std::string_view signature_bytes = std::string_view(*sig).substr(10);
  std::optional<std::string> digest;
  // With "ED" the signature covers the BLAKE2b-512 digest of the data; with "Ed" it covers the raw
  // data.
  if (algorithm == "ED") {
    digest = blake2b512(data);
    if (!digest) return std::unexpected("the update signature could not be checked");
  }
  if (!ed25519_verify(key.key, digest ? std::string_view(*digest) : data, signature_bytes))
    return std::unexpected("the update signature does not verify");
  // The global signature covers the 64 signature bytes followed by the trusted comment without its
  // 17-byte "trusted comment: " prefix. This ties the comment to this particular signature.
  const std::string trusted = std::string(signature_bytes) + std::string(lines[2].substr(17));
  if (!ed25519_verify(key.key, trusted, *global))
    return std::unexpected("the update signature's trusted comment does not verify");
  return {};
}

std::expected<Manifest, std::string> parse_manifest(std::string_view text) {
  // Parses without exceptions: invalid JSON yields a discarded value, which is refused here along
  // with any non-object.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::unexpected("the update manifest is not a JSON object");
  Manifest m;
  m.version = string_member(j, "version");
  if (m.version.empty()) return std::unexpected("the update manifest has no version");
  m.notes = string_member(j, "notes");
  m.pub_date = string_member(j, "pub_date");
  // A "platforms" object maps platform keys to url and signature, and entries that are not objects
  // are skipped. Without such an object, a top-level url and signature become a single entry for
  // this build. With neither, the map stays empty.
  if (auto p = j.find("platforms"); p != j.end() && p->is_object()) {
    for (auto& [name, entry] : p->items()) {
      if (!entry.is_object()) continue;
      m.platforms[name] = PlatformEntry{string_member(entry, "url"), string_member(entry, "signature")};
    }
  } else if (j.contains("url") && j.contains("signature")) {
    // A manifest for one platform only.
    m.platforms[platform_key()] = PlatformEntry{string_member(j, "url"), string_member(j, "signature")};
  }
  return m;
}

std::optional<bool> is_newer(std::string_view candidate, std::string_view current) {
  auto a = parse_version(candidate), b = parse_version(current);
  if (!a || !b) return std::nullopt;
  // Major, minor and patch decide first as a tuple. Only on a tie does the pre-release decide, so
  // "1.2.3" is newer than "1.2.3-rc.1", but neither it nor "v1.2.3" is newer than "1.2.3".
  auto ta = std::tie(a->major, a->minor, a->patch), tb = std::tie(b->major, b->minor, b->patch);
  if (ta != tb) return ta > tb;
  return compare_pre(a->pre, b->pre) > 0;
}

std::string platform_key() { return fmt::format("{}-{}", build::os, build::arch); }

boost::asio::awaitable<std::expected<nlohmann::json, std::string>> check_for_update(
    const net::Client& client, std::string endpoint, std::string pubkey, std::string current_version) {
  // The configured key is parsed first, so a bad key fails before any network request.
  auto key = parse_public_key(pubkey);
  if (!key) co_return std::unexpected(key.error());

  net::Request manifest_request;
  manifest_request.url = endpoint;
  manifest_request.headers.push_back({"Accept", "application/json"});
  manifest_request.max_body_size = 1 << 20;
  auto reply = co_await net::send(client, std::move(manifest_request));
  if (!reply) co_return std::unexpected(fmt::format("could not fetch the update manifest: {}", net::display(reply.error())));
  // A 204 answer means nothing is offered and is reported as JSON null, the same as an older
  // version.
  if (reply->status == 204) co_return nlohmann::json();
  if (reply->status != 200)
    co_return std::unexpected(fmt::format("could not fetch the update manifest: status {}", reply->status));
  auto manifest = parse_manifest(reply->body);
  if (!manifest) co_return std::unexpected(manifest.error());

  auto newer = is_newer(manifest->version, current_version);
  if (!newer) co_return std::unexpected(fmt::format("the update manifest's version `{}` is not valid", manifest->version));
  // The manifest is not newer, so null is answered and nothing is downloaded.
  if (!*newer) co_return nlohmann::json();
  auto entry = manifest->platforms.find(platform_key());
  if (entry == manifest->platforms.end() || entry->second.url.empty())
    co_return std::unexpected(fmt::format("the update manifest offers nothing for {}", platform_key()));

  // The whole update is read into memory, up to max_update_size, only to check its signature. The
  // bytes are not kept; only the URL is returned.
  net::Request download;
  download.url = entry->second.url;
  download.max_body_size = max_update_size;
  auto file = co_await net::send(client, std::move(download));
  if (!file) co_return std::unexpected(fmt::format("could not download the update: {}", net::display(file.error())));
  if (file->status != 200) co_return std::unexpected(fmt::format("could not download the update: status {}", file->status));
  if (auto verified = verify_signature(file->body, entry->second.signature, *key); !verified)
    co_return std::unexpected(verified.error());

  co_return nlohmann::json{{"available", true},         {"currentVersion", current_version},
                           {"version", manifest->version}, {"date", manifest->pub_date},
                           {"body", manifest->notes},       {"url", entry->second.url}};
}

fw::CommandResult check_for_update_blocking(std::string_view endpoint, std::string_view pubkey,
                                            std::string_view current_version) {
  // Built on the first call under C++ static initialisation; the result, a build error included,
  // is reused by every later call.
  static const auto client = [] {
    net::ClientConfig config;
    config.user_agent = config::user_agent();
    config.read_timeout = std::chrono::seconds(60);
    return net::build_client(std::move(config));
  }();
  if (!client) return fw::fail(fmt::format("could not check for updates: {}", net::display(client.error())));
  // Waits for the coroutine on this thread. A null answer, meaning nothing newer, still counts as
  // success; only errors become fw::fail.
  auto result = runtime::block_on(
      check_for_update(*client, std::string(endpoint), std::string(pubkey), std::string(current_version)));
  if (!result) return fw::fail(result.error());
  return fw::ok(std::move(*result));
}

}  // namespace corvanelle::updater
