/*
 * Seals small secret files with AES-256-GCM under a per-process device key and replaces files on
 * disk in one rename. The key is derived by HKDF-SHA256 from the first non-empty machine
 * identifier source. It is then cached in a write-once cell guarded by key_lock and the key_ready
 * flag. A sealed blob is a random 12-byte nonce, the ciphertext and a 16-byte tag. Writes go to a
 * sibling ".tmp" file under one process-wide mutex, are synced, and are then renamed over the
 * target. Test seams swap the identifier sources and run a hook just before the rename.
 */
#include "token_store/sealed.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <openssl/core_names.h>

#include "runtime/private_dirs.hpp"

namespace corvanelle::token_store {
namespace {

constexpr std::size_t nonce_len = 12;
constexpr std::size_t tag_len = 16;
// AES-GCM's plaintext limit in bytes for one nonce, 2^36 − 32. Both seal and open reject larger
// sizes.
constexpr std::uint64_t gcm_max_plaintext = (std::uint64_t{1} << 36) - 32;

template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;  // clang 16 has no aggregate deduction

// Guards the list of identifier sources returned by identifier_sources(), which tests can replace.
std::mutex sources_lock;
std::vector<std::filesystem::path>& identifier_sources() {
  static std::vector<std::filesystem::path> s{"/etc/machine-id", "/var/lib/dbus/machine-id"};
  return s;
}

// key_ready is set, with release ordering, only after cached_key has been written. A reader that
// sees it true with acquire ordering can use cached_key without taking the lock.
std::mutex key_lock;
std::atomic<bool> key_ready{false};
DeviceKey cached_key{};

// Guards the test hook, both when it is replaced and while it runs during a write.
std::mutex hook_lock;
std::function<void()>& before_rename_hook() {
  static std::function<void()> h;
  return h;
}

// One writer at a time per process: two writers of one target would share its temporary file.
std::mutex write_lock;

// Frees the OpenSSL context on every return path. Callers check ctx for null, because allocation
// can fail.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

std::string display(const TokenStoreError& error) {
  return std::visit(overloaded{[](const Unavailable& e) { return fmt::format("token store unavailable: {}", e.message); },
                               [](const Other& e) { return fmt::format("token store operation failed: {}", e.message); }},
                    error);
}

// ordered_json keeps "kind" before "message" in the output.
nlohmann::ordered_json to_json(const TokenStoreError& error) {
  nlohmann::ordered_json j;
  std::visit(overloaded{[&](const Unavailable& e) {
                          j["kind"] = "unavailable";
                          j["message"] = e.message;
                        },
                        [&](const Other& e) {
                          j["kind"] = "other";
                          j["message"] = e.message;
                        }},
             error);
  return j;
}

std::string io_error_text(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

TokenStoreError token_store_io_error(int e) { return Other{io_error_text(e)}; }

// Derives `length` bytes with OpenSSL's HKDF using SHA-256, with ikm, salt and info passed as
// octet strings. The digest name sits in a writable array because the parameter constructor takes
// a non-const char pointer.
std::string hkdf_sha256(std::string_view ikm, std::string_view salt, std::string_view info, std::size_t length) {
  std::string out(length, '\0');
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  // HKDF with valid parameters fails only when memory is exhausted, which is fatal everywhere.
  if (kctx == nullptr || EVP_KDF_derive(kctx, reinterpret_cast<unsigned char*>(out.data()), out.size(), params) != 1) {
    std::abort();
  }
  EVP_KDF_CTX_free(kctx);
  return out;
}

DeviceKey derive_key_from_identifier(std::string_view identifier) {
  // 32 bytes of HKDF output fill the key exactly; the same identifier always yields the same key.
  const std::string okm = hkdf_sha256(identifier, key_salt, key_info, 32);
  DeviceKey key{};
  std::memcpy(key.data(), okm.data(), key.size());
  return key;
}

// Clearing key_ready makes the next derive_device_key read the new sources instead of the cached
// key.
void set_identifier_sources_for_tests(std::vector<std::filesystem::path> sources) {
  std::lock_guard lock(sources_lock);
  identifier_sources() = std::move(sources);
  std::lock_guard klock(key_lock);
  key_ready.store(false, std::memory_order_release);
}

std::expected<std::string, TokenStoreError> machine_identifier() {
  // The list is copied under the lock, so the file reads happen without holding it.
  std::vector<std::filesystem::path> sources;
  {
    std::lock_guard lock(sources_lock);
    sources = identifier_sources();
  }
  // The error reported is the one from the last source tried. With an empty list it is ENOENT.
  int last_errno = ENOENT;
  for (const auto& path : sources) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      last_errno = errno != 0 ? errno : ENOENT;
      continue;
    }
    // The file is read whole and trailing white space is stripped, so "abc\n" becomes "abc".
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    // An empty identifier (a machine-id not yet initialised) is no machine identity at all.
    if (text.empty()) {
      last_errno = ENODATA;
      continue;
    }
    return text;
  }
  return std::unexpected(Unavailable{io_error_text(last_errno)});
}

std::expected<DeviceKey, TokenStoreError> derive_device_key() {
  // Fast path: once cached, the key is returned with no file read and no lock.
  if (key_ready.load(std::memory_order_acquire)) return cached_key;
  auto identifier = machine_identifier();
  if (!identifier) return std::unexpected(identifier.error());
  // Derivation happens outside the lock, so two first callers may both derive. Only the first to
  // take the lock stores its key; later callers get the cached one.
  const DeviceKey key = derive_key_from_identifier(*identifier);
  std::lock_guard lock(key_lock);
  if (!key_ready.load(std::memory_order_relaxed)) {
    cached_key = key;
    key_ready.store(true, std::memory_order_release);
  }
  return key;
}

std::expected<std::string, TokenStoreError> seal_bytes(std::string_view plaintext, const DeviceKey& key) {
  // Too large to seal under one nonce; the same error text as a cipher failure is used.
  if (plaintext.size() > gcm_max_plaintext) return std::unexpected(Other{"aead::Error"});
  // The output has its final size up front: a 40-byte plaintext gives a 12 + 40 + 16 = 68-byte
  // blob.
  std::string out(nonce_len + plaintext.size() + tag_len, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  // getentropy accepts at most 256 bytes per call, hence the chunk size; a 12-byte nonce needs a
  // single call.
  for (std::size_t done = 0; done < nonce_len;) {
    const std::size_t n = std::min<std::size_t>(256, nonce_len - done);
    if (getentropy(nonce + done, n) != 0) {
      const int e = errno;
      if (e > 0) return std::unexpected(token_store_io_error(e));
      return std::unexpected(Other{"errno: did not return a positive value"});
    }
    done += n;
  }
  CipherCtx c;
  int len = 0;
  auto* ct = reinterpret_cast<unsigned char*>(out.data() + nonce_len);
  // The cipher is chosen first, then the 12-byte IV length is set, then the key and nonce are
  // loaded. The ciphertext is written in place after the nonce. GCM produces exactly as many bytes
  // as it takes, so the final step adds none and the tag lands at the end.
  if (c.ctx == nullptr || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce_len), nullptr) != 1 ||
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.data(), nonce) != 1 ||
      EVP_EncryptUpdate(c.ctx, ct, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, ct + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_len), ct + plaintext.size()) != 1) {
    return std::unexpected(Other{"aead::Error"});
  }
  return out;
}

std::optional<std::string> open_sealed(std::string_view blob, const DeviceKey& key) {
  // The blob must hold a nonce and a tag. A blob of exactly 28 bytes passes and opens to an empty
  // plaintext if its tag verifies.
  if (blob.size() <= nonce_len) return std::nullopt;
  if (blob.size() - nonce_len < tag_len) return std::nullopt;
  const std::size_t n = blob.size() - nonce_len - tag_len;
  if (n > gcm_max_plaintext) return std::nullopt;
  const auto* nonce = reinterpret_cast<const unsigned char*>(blob.data());
  const auto* ct = nonce + nonce_len;
  std::string plain(n, '\0');
  unsigned char tag[tag_len];
  // The tag is copied into a writable buffer for the tag-setting call.
  std::memcpy(tag, ct + n, tag_len);
  CipherCtx c;
  int len = 0;
  auto* pt = reinterpret_cast<unsigned char*>(plain.data());
  // OpenSSL checks the tag in constant time at the final step; the plaintext is discarded on mismatch.
  const bool ok = c.ctx != nullptr &&
                  EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce_len), nullptr) == 1 &&
                  EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.data(), nonce) == 1 &&
                  EVP_DecryptUpdate(c.ctx, pt, &len, ct, static_cast<int>(n)) == 1 &&
                  EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_len), tag) == 1 &&
                  EVP_DecryptFinal_ex(c.ctx, pt + len, &len) == 1;
  if (!ok) {
    // Whatever was decrypted before the tag failed to verify is wiped before it is discarded.
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  return plain;
}

std::expected<std::optional<std::string>, TokenStoreError> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    // A missing file gives an empty optional. An existing empty file gives an engaged empty
    // string.
    if (e == ENOENT) return std::optional<std::string>{};
    return std::unexpected(token_store_io_error(e));
  }
  std::string bytes;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      // An interrupted read is retried rather than reported.
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return std::unexpected(token_store_io_error(e));
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(bytes));
}

std::expected<void, TokenStoreError> ensure_private_dir(const std::filesystem::path& dir) {
  if (auto made = runtime::create_private_dirs(dir); !made) return std::unexpected(token_store_io_error(made.error().value()));
  return {};
}

void set_before_rename_hook_for_tests(std::function<void()> hook) {
  std::lock_guard lock(hook_lock);
  before_rename_hook() = std::move(hook);
}

std::expected<void, TokenStoreError> write_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  const auto name = target.filename();
  // A target with no real file name, such as one ending in "..", is refused before anything is
  // opened.
  if (name.empty() || name == ".." || name == ".") return std::unexpected(Other{"session path has no file name"});
  // The temporary file sits next to the target, so the rename stays within one directory.
  std::filesystem::path tmp = target.parent_path() / name;
  tmp += ".tmp";

  // Held through the rename, so the open, write, sync and rename of one call never interleave with
  // another's.
  std::lock_guard write_guard(write_lock);
  // O_NOFOLLOW: a planted symbolic link at the temporary path must not redirect the write. An existing
  // temporary file is truncated and re-chmodded, so it is 0600 whoever created it.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(token_store_io_error(errno));
  const auto fail = [fd](int e) {
    ::close(fd);
    return std::unexpected(token_store_io_error(e));
  };
  // The mode given to open applies only when it creates the file, and the umask also narrows it.
  // fchmod makes the file 0600 in every case.
  if (::fchmod(fd, 0600) != 0) return fail(errno);
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(w);
  }
  // The data is on disk before the rename makes it visible under the target name.
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail(errno);
  }
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(token_store_io_error(errno));
  {
    std::lock_guard lock(hook_lock);
    if (before_rename_hook()) before_rename_hook()();
  }
  // Until the rename succeeds, the target keeps its old contents; on failure the temporary file
  // stays behind.
  if (::rename(tmp.c_str(), target.c_str()) != 0) return std::unexpected(token_store_io_error(errno));
  return {};
}

}  // namespace corvanelle::token_store
