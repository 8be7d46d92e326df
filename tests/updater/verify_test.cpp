/*
 * Tests the updater's signature checks, public key parsing, version comparison and manifest
 * reading. `Signer` makes a fresh Ed25519 key pair per instance and writes a key line and
 * signature files from it. Each case parses a key, then verifies data against a signature file. A
 * file carries an algorithm tag, an 8-byte key id, the 64-byte signature, a trusted comment and a
 * second signature over the first signature plus that comment.
 */
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "runtime/base64.hpp"
#include "updater/updater.hpp"

using namespace corvanelle;

namespace {

// A minisign key pair made for the test, and signatures in minisign's file format.
struct Signer {
  // A fresh key is made by each constructor, so two Signers share `key_id` but never a key.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey{nullptr, &EVP_PKEY_free};
  std::string key_id = std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);

  Signer() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                     &EVP_PKEY_CTX_free);
    EVP_PKEY* raw = nullptr;
    EVP_PKEY_keygen_init(ctx.get());
    EVP_PKEY_keygen(ctx.get(), &raw);
    pkey.reset(raw);
  }

  std::string sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get());
    std::string sig(64, '\0');
    std::size_t len = sig.size();
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    return sig;
  }

  std::string key_line() const {
    std::string raw(32, '\0');
    std::size_t len = raw.size();
    EVP_PKEY_get_raw_public_key(pkey.get(), reinterpret_cast<unsigned char*>(raw.data()), &len);
    // Decoded, the line is 2 + 8 + 32 = 42 bytes: the "Ed" tag, the key id and the raw public key.
    return runtime::base64_encode("Ed" + key_id + raw);
  }

  std::string signature_file(std::string_view data, bool prehashed, std::string trusted = "timestamp:1 file:x") const {
    std::string message(data);
    // A prehashed file signs the 64-byte BLAKE2b-512 digest of the data instead of the data
    // itself, and is tagged "ED" rather than "Ed".
    if (prehashed) {
      message.assign(64, '\0');
      unsigned int n = 0;
      EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(message.data()), &n, EVP_blake2b512(),
                 nullptr);
    }
    const std::string sig = sign(message);
    // The second signature covers the first signature followed by the trusted comment, so editing
    // the comment breaks it even though the data signature is intact.
    const std::string global = sign(sig + trusted);
    return "untrusted comment: signature from minisign secret key\n" +
           runtime::base64_encode(std::string(prehashed ? "ED" : "Ed") + key_id + sig) + "\ntrusted comment: " +
           trusted + "\n" + runtime::base64_encode(global) + "\n";
  }
};

}  // namespace

TEST(Updater, VerifiesSignatures) {
  const Signer signer;
  const Signer other;
  const std::string data = "the update's bytes\n";
  const std::string pub_file = "untrusted comment: minisign public key: 0807060504030201\n" + signer.key_line() + "\n";

  struct Case {
    const char* name;
    std::string pubkey;
    std::string signature;
    std::string data;
    bool ok;
  };
  const std::string good_ed = signer.signature_file(data, true);
  std::string bad_comment = good_ed;
  bad_comment.replace(bad_comment.find("file:x"), 6, "file:y");
  // Both Signers use the default key id, so the file names the right id but is signed by another
  // key; the signature itself must fail.
  std::string other_key_same_id = other.signature_file(data, true);
  const Case cases[] = {
      {"prehashed, key line", signer.key_line(), good_ed, data, true},
      {"prehashed, key file and signature both Base64", runtime::base64_encode(pub_file),
       runtime::base64_encode(good_ed), data, true},
      {"plain Ed25519", signer.key_line(), signer.signature_file(data, false), data, true},
      {"changed data", signer.key_line(), good_ed, data + "x", false},
      {"changed trusted comment", signer.key_line(), bad_comment, data, false},
      {"another key with the same id", signer.key_line(), other_key_same_id, data, false},
      {"truncated signature file", signer.key_line(), good_ed.substr(0, 60), data, false},
      {"empty signature", signer.key_line(), "", data, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = updater::parse_public_key(c.pubkey);
    ASSERT_TRUE(key) << key.error();
    auto verified = updater::verify_signature(c.data, c.signature, *key);
    EXPECT_EQ(verified.has_value(), c.ok) << (verified ? "" : verified.error());
  }
}

TEST(Updater, RefusesAKeyOfAnotherId) {
  const Signer signer;
  Signer renamed;
  // Replacing the id makes verification stop at the id check, which the exact error message
  // confirms.
  renamed.key_id = std::string("\x09\x09\x09\x09\x09\x09\x09\x09", 8);
  auto key = updater::parse_public_key(signer.key_line());
  ASSERT_TRUE(key);
  auto verified = updater::verify_signature("x", renamed.signature_file("x", true), *key);
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error(), "the update was signed with a different key");
}

TEST(Updater, RejectsMalformedKeys) {
  // Each text must fail to parse as a public key.
  for (std::string_view text : {"", "not base64!", "RWQ=", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(updater::parse_public_key(text));
  }
}

TEST(Updater, ComparesVersions) {
  struct Case {
    const char* candidate;
    const char* current;
    std::optional<bool> newer;
  };
  // The cases require these rules. A leading "v" is accepted, and numbers compare by value, so
  // 0.1.10 is newer than 0.1.9 and rc.10 than rc.9. A pre-release is older than its release, and
  // build metadata is ignored. A version with two parts or a leading zero gives no answer.
  const Case cases[] = {
      {"0.1.2", "0.1.1", true},       {"0.1.1", "0.1.1", false},     {"0.1.0", "0.1.1", false},
      {"v1.0.0", "0.9.9", true},      {"0.1.10", "0.1.9", true},     {"0.2.0-beta.1", "0.1.1", true},
      {"0.1.1-rc.1", "0.1.1", false}, {"0.1.1", "0.1.1-rc.1", true}, {"0.1.1-rc.10", "0.1.1-rc.9", true},
      {"0.1.1+build.7", "0.1.1", false}, {"1.0", "0.1.1", std::nullopt}, {"01.0.0", "0.1.1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.candidate) + " vs " + c.current);
    EXPECT_EQ(updater::is_newer(c.candidate, c.current), c.newer);
  }
}

TEST(Updater, ReadsManifests) {
  auto m = updater::parse_manifest(R"({"version":"0.2.0","notes":"n","pub_date":"2026-01-01T00:00:00Z",
    "platforms":{"linux-x86_64":{"url":"https://h/u.AppImage","signature":"s"},"darwin-aarch64":{"url":"https://h/m","signature":"t"}}})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->version, "0.2.0");
  // Platform entries are keyed by their names.
  ASSERT_TRUE(m->platforms.contains("linux-x86_64"));
  EXPECT_EQ(m->platforms.at("linux-x86_64").url, "https://h/u.AppImage");
  EXPECT_FALSE(updater::parse_manifest("[]"));
  // Top-level input that is not an object, or an object without a version, is refused.
  EXPECT_FALSE(updater::parse_manifest(R"({"notes":"no version"})"));
}
