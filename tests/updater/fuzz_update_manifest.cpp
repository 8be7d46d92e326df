// libFuzzer target of the updater's readers: the input is read as an update manifest, as a public key and as
// the signature of a fixed update under a fixed key (the seeds hold valid signatures). Nothing may crash; a
// manifest that reads has a version; a signature that verifies does not verify other data.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "runtime/base64.hpp"
#include "updater/updater.hpp"

namespace {

using namespace corvanelle;

// The Ed25519 key of the seeds: private seed bytes 0..31, key id "fuzzkey1".
const updater::PublicKey& fuzz_key() {
  static const updater::PublicKey key = [] {
    unsigned char seed[32];
    for (int i = 0; i < 32; ++i) seed[i] = static_cast<unsigned char>(i);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed), &EVP_PKEY_free);
    std::string raw(32, '\0');
    std::size_t length = raw.size();
    EVP_PKEY_get_raw_public_key(pkey.get(), reinterpret_cast<unsigned char*>(raw.data()), &length);
    auto parsed = updater::parse_public_key(runtime::base64_encode("Ed" + std::string("fuzzkey1") + raw));
    if (!parsed) std::abort();
    return *parsed;
  }();
  return key;
}

constexpr std::string_view update_bytes = "the update's bytes\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto manifest = updater::parse_manifest(text)) {
    if (manifest->version.empty()) std::abort();
    (void)updater::is_newer(manifest->version, "0.1.1");
    for (const auto& [platform, entry] : manifest->platforms) {
      (void)updater::verify_signature(update_bytes, entry.signature, fuzz_key());
    }
  }
  (void)updater::parse_public_key(text);
  if (updater::verify_signature(update_bytes, text, fuzz_key())) {
    if (updater::verify_signature(std::string(update_bytes) + "x", text, fuzz_key())) std::abort();
  }
  return 0;
}
