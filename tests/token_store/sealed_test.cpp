/*
 * Tests the sealed-file layer of the token store: key derivation, sealing and opening under a
 * device key, the machine identifier sources, error forms, atomic file replacement, private folder
 * creation and whole-file reads. Tests that touch the disk work inside a TempDir of their own. Two
 * tests change process-wide state and put it back: one swaps the identifier source list, the other
 * sets the umask. The crash test forks, so the SIGKILL before rename ends only the child.
 */
#include "token_store/sealed.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace corvanelle::token_store {
namespace {

// Two hex digits per byte, e.g. "0b0c" gives the bytes 0x0b and 0x0c; an odd trailing digit is
// dropped.
std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// A missing file reads as an empty string.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each instance owns a fresh folder under /tmp that its destructor removes with everything inside.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/corvanelle-sealed-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

TEST(Sealed, HkdfMatchesRfc5869) {
  // RFC 5869 test cases 1 and 3.
  EXPECT_EQ(hkdf_sha256(unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), unhex("000102030405060708090a0b0c"),
                        unhex("f0f1f2f3f4f5f6f7f8f9"), 42),
            unhex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"));
  // Empty salt and info strings.
  EXPECT_EQ(hkdf_sha256(unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), "", "", 42),
            unhex("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"));
  // Pins the lengths of the salt and info constants, so an edit to either fails here.
  EXPECT_EQ(key_salt.size(), 39u);
  EXPECT_EQ(key_info.size(), 30u);
}

TEST(Sealed, SealAndOpen) {
  const DeviceKey key = derive_key_from_identifier("machine-a");
  const DeviceKey other = derive_key_from_identifier("machine-b");
  // Different identifiers must give different keys.
  EXPECT_NE(key, other);

  auto empty = seal_bytes("", key);
  ASSERT_TRUE(empty);
  // Even an empty plaintext seals to 28 bytes, so every blob is its plaintext plus 28.
  EXPECT_EQ(empty->size(), 28u);
  EXPECT_EQ(open_sealed(*empty, key), "");

  auto a = seal_bytes("secret token", key);
  auto b = seal_bytes("secret token", key);
  ASSERT_TRUE(a && b);
  // The same plaintext sealed twice gives different blobs, so each seal carries fresh randomness,
  // yet both open.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(open_sealed(*a, key), "secret token");
  EXPECT_EQ(open_sealed(*b, key), "secret token");
  // The plaintext must not appear in the sealed bytes.
  EXPECT_EQ(a->find("secret"), std::string::npos);

  struct Case {
    std::string name;
    std::string blob;
    DeviceKey key;
  };
  // Wrong key, lengths below the 28-byte minimum, one byte short and one extra: each must open to
  // nothing, never to a partial plaintext.
  std::vector<Case> cases = {
      {"wrong key", *a, other},
      {"12 bytes", a->substr(0, 12), key},
      {"27 bytes", a->substr(0, 27), key},
      {"truncated", a->substr(0, a->size() - 1), key},
      {"extended", *a + "x", key},
  };
  // One case per byte with its lowest bit flipped: "secret token" is 12 bytes, so the blob is 40
  // and this adds 40 cases.
  for (std::size_t i = 0; i < a->size(); ++i) {
    std::string flipped = *a;
    flipped[i] = static_cast<char>(flipped[i] ^ 0x01);
    cases.push_back({"bit flipped at " + std::to_string(i), flipped, key});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(open_sealed(c.blob, c.key).has_value());
  }
}

TEST(Sealed, DeviceKeyFromMachineIdWithFallback) {
  TempDir dir;
  const auto primary = dir.path / "machine-id";
  const auto fallback = dir.path / "dbus-machine-id";
  // Only the fallback file exists; its trailing newline must not be part of the identifier, as the
  // comparison below shows.
  std::ofstream(fallback) << "0123456789abcdef0123456789abcdef\n";
  set_identifier_sources_for_tests({primary, fallback});
  auto key = derive_device_key();
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, derive_key_from_identifier("0123456789abcdef0123456789abcdef"));

  // With only the missing primary the call fails with Unavailable, carrying the system's ENOENT
  // text.
  set_identifier_sources_for_tests({primary});
  auto missing = derive_device_key();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(std::holds_alternative<Unavailable>(missing.error()));
  EXPECT_EQ(display(missing.error()), "token store unavailable: No such file or directory (os error 2)");

  // Puts the default sources back for the tests that follow in this process.
  set_identifier_sources_for_tests({"/etc/machine-id", "/var/lib/dbus/machine-id"});
}

TEST(Sealed, ErrorForms) {
  const TokenStoreError e = Other{"unexpected situation"};
  EXPECT_EQ(to_json(e).dump(), R"({"kind":"other","message":"unexpected situation"})");
  EXPECT_EQ(display(e), "token store operation failed: unexpected situation");
  EXPECT_EQ(to_json(Unavailable{"x"}).dump(), R"({"kind":"unavailable","message":"x"})");
}

TEST(AtomicWrite, ReplacesInOneStepWithPrivateTemporary) {
  TempDir dir;
  const auto target = dir.path / "session.bin";
  ASSERT_TRUE(write_file_atomically(target, "one"));
  EXPECT_EQ(read_file(target), "one");
  // A stale temporary file with wide permissions is truncated and made private.
  std::ofstream(dir.path / "session.bin.tmp") << "stale stale stale";
  ::chmod((dir.path / "session.bin.tmp").c_str(), 0666);
  // The stale file sits at the temporary name, target plus ".tmp"; the write must still succeed
  // and leave the target at 0600 despite the stale 0666.
  ASSERT_TRUE(write_file_atomically(target, "two"));
  EXPECT_EQ(read_file(target), "two");
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AtomicWrite, RefusesPathsWithoutNameAndSymlinkedTemporary) {
  TempDir dir;
  // ".." and "/" have no file name to build a temporary from, so both are refused.
  for (const std::filesystem::path& p : {dir.path / "..", std::filesystem::path("/")}) {
    auto r = write_file_atomically(p, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(display(r.error()), "token store operation failed: session path has no file name");
  }
  const auto elsewhere = dir.path / "elsewhere";
  std::ofstream(elsewhere) << "keep";
  // A symlink at the temporary name must make the write fail rather than follow it: the link's
  // target keeps "keep" and the target file is never made.
  std::filesystem::create_symlink(elsewhere, dir.path / "s.bin.tmp");
  auto r = write_file_atomically(dir.path / "s.bin", "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(read_file(elsewhere), "keep");
  EXPECT_FALSE(std::filesystem::exists(dir.path / "s.bin"));
}

// The data folder and every folder missing above it are created private to the user whatever the umask, as
// the XDG base-directory convention asks; a folder that exists keeps its mode.
TEST(PrivateDir, MissingFoldersAreCreatedPrivate) {
  struct Case {
    const char* name;
    std::vector<std::string> existing;  // folders made beforehand (mode 0755), under the temporary root
    std::string data;                   // the data folder, under the temporary root
  };
  const Case cases[] = {
      {"only the data folder missing", {"x"}, "x/data"},
      {"one parent missing", {}, "x/data"},
      {"two parents missing", {}, "x/a/b/data"},
      {"missing below an existing parent", {"x", "x/a"}, "x/a/b/c/data"},
      {"written with a trailing slash", {}, "x/a/data/"},
      {"the data folder already there", {"x", "x/data"}, "x/data"},
  };
  // Under umask 022 a plain mkdir gives 0755, so each 0700 seen below shows the mode was set on
  // purpose; the old umask is restored after the loop.
  const mode_t saved_umask = ::umask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& e : c.existing) {
      ASSERT_EQ(::mkdir((dir.path / e).c_str(), 0755), 0) << e;
      ASSERT_EQ(::chmod((dir.path / e).c_str(), 0755), 0) << e;
    }
    ASSERT_TRUE(ensure_private_dir(dir.path / c.data));
    // Every folder from the root down to the data folder: 0755 when it was there, 0700 when it was made.
    std::filesystem::path walked = dir.path;
    // For "x/a/b/c/data" with {"x", "x/a"} existing, the expected modes are 0755, 0755, 0700,
    // 0700, 0700; the trailing slash form yields an empty last element, skipped here.
    for (const auto& part : std::filesystem::path(c.data).relative_path()) {
      if (part.empty()) continue;
      walked /= part;
      const bool existed = std::find(c.existing.begin(), c.existing.end(),
                                     walked.lexically_relative(dir.path).string()) != c.existing.end();
      struct stat st {};
      ASSERT_EQ(::stat(walked.c_str(), &st), 0) << walked;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << walked;
      // Masking with 07777 also requires the setuid, setgid and sticky bits to be clear.
      EXPECT_EQ(st.st_mode & 07777, existed ? 0755u : 0700u) << walked;
    }
    // Made again: nothing changes.
    ASSERT_TRUE(ensure_private_dir(dir.path / c.data));
  }
  ::umask(saved_umask);

  // A file where a folder should be: the system's error, and the file stays.
  TempDir dir;
  // x is a regular file, so making x/a fails with ENOTDIR and the file's content must stay.
  std::ofstream(dir.path / "x") << "in the way";
  auto blocked = ensure_private_dir(dir.path / "x" / "a" / "data");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(display(blocked.error()), "token store operation failed: Not a directory (os error 20)");
  EXPECT_EQ(read_file(dir.path / "x"), "in the way");
}

TEST(ReadWholeFile, MissingUnreadableAndPresent) {
  TempDir dir;
  // A missing file is success holding nullopt, kept apart from a read error.
  auto missing = read_whole_file(dir.path / "missing");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  std::filesystem::create_directory(dir.path / "a-directory");
  auto directory = read_whole_file(dir.path / "a-directory");
  ASSERT_FALSE(directory);
  EXPECT_EQ(display(directory.error()), "token store operation failed: Is a directory (os error 21)");
  // 100,000 bytes, so the whole content and not just a first chunk must come back.
  const std::string big(100'000, 'x');
  std::ofstream(dir.path / "file", std::ios::binary) << big;
  auto present = read_whole_file(dir.path / "file");
  ASSERT_TRUE(present && present->has_value());
  EXPECT_EQ(**present, big);
}

TEST(AtomicWrite, CrashBeforeRenameKeepsThePreviousFile) {
  TempDir dir;
  const auto target = dir.path / "session.bin";
  ASSERT_TRUE(write_file_atomically(target, "previous"));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Set only in the child; the checks below show the temporary is fully written by the time the
    // hook kills the child, and the rename never happens.
    set_before_rename_hook_for_tests([] { ::raise(SIGKILL); });
    (void)write_file_atomically(target, "half-finished new content");
    // Reached only if the hook did not fire.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(read_file(target), "previous");
  // The temporary is left behind with the full new content; the earlier test shows the next write
  // truncates it.
  EXPECT_EQ(read_file(dir.path / "session.bin.tmp"), "half-finished new content");
}

}  // namespace
}  // namespace corvanelle::token_store
