// The session across launches, seen from outside: each launch is its own headless host process sharing
// one data directory. Session files of other shapes are sealed here with this test's own copy of the key
// derivation (the machine identifier is its input).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

// Declared so that a Host started without an `env` list can hand the child this process's own
// environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A file that cannot be opened yields an empty string, since the stream fails and the iterator
// range is empty. `machine_identifier` relies on this to try its next path.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One launch of the host: calls in on standard input, answers out; standard error goes to a file.
class Host {
 public:
  // `data_dir` empty: no --data-dir, the folder comes from the environment, here `env` (NAME=value entries).
  Host(const fs::path& data_dir, const fs::path& stderr_file, std::optional<std::vector<std::string>> env = {}) {
    // `in` carries calls to the host's standard input and `out` carries its answers back.
    // O_CLOEXEC keeps the original pipe ends out of the child; only the dup2 copies on descriptors
    // 0 and 1 survive exec. Without it the child would hold the write end of its own input, and
    // closing `to_` would never end its input.
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // O_APPEND with a shared path lets every launch in one test add to the same log, which the
    // tests then search for secrets as a whole.
    posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Kept in a named string because `argv` points into its buffer, so it must live until
    // `posix_spawn` returns.
    const std::string dir = data_dir.string();
    std::vector<char*> argv{const_cast<char*>(HEADLESS_HOST)};
    if (!dir.empty()) {
      argv.push_back(const_cast<char*>("--data-dir"));
      argv.push_back(const_cast<char*>(dir.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // With `env` set, the child gets exactly these entries and nothing inherited. An empty list
    // gives it an environment holding only the terminating null.
    if (env) {
      for (auto& e : *env) envp.push_back(e.data());
      envp.push_back(nullptr);
    }
    EXPECT_EQ(posix_spawn(&pid_, HEADLESS_HOST, &actions, nullptr, argv.data(), env ? envp.data() : environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes the child's ends so that reading `from_` reaches end of file once the host
    // exits.
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  ~Host() { finish(); }

  // Sends one call and returns its answer ({"ok":..., "result"|"error":...}); every line read is kept.
  json call(const std::string& command, json args = json::object()) {
    // Ids start at 1 and rise with each call on this launch. The reply is matched by id, not by
    // order.
    const int id = ++next_id_;
    const std::string line = json{{"id", id}, {"command", command}, {"args", std::move(args)}}.dump() + "\n";
    std::fputs(line.c_str(), to_);
    std::fflush(to_);
    char* buf = nullptr;
    std::size_t cap = 0;
    json answer;
    // Lines that are not the matching answer, such as other messages, are kept in the transcript
    // and skipped. If the stream ends first, `answer` stays a null json, so the caller's
    // comparisons fail.
    while (getline(&buf, &cap, from_) > 0) {
      transcript += buf;
      // Parsing with exceptions off turns a non-JSON line into a discarded value, which
      // `is_object` rejects.
      auto msg = json::parse(buf, nullptr, false);
      if (msg.is_object() && msg.value("id", 0) == id && msg.contains("ok")) {
        answer = msg;
        break;
      }
    }
    std::free(buf);
    return answer;
  }

  // Closes the host's input first, then drains its output to end of file, and only then waits.
  // Waiting before draining could leave a host blocked on a full pipe. `pid_` is reset, so later
  // calls, including the destructor's, just return the saved status.
  int finish() {
    if (pid_ <= 0) return status_;
    std::fclose(to_);
    char* buf = nullptr;
    std::size_t cap = 0;
    while (getline(&buf, &cap, from_) > 0) transcript += buf;
    std::free(buf);
    std::fclose(from_);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = 0;
    // -1 means the host did not exit normally, for example when a signal ended it. It is also the
    // value before any launch has finished.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return status_;
  }

  // Every line the host wrote to standard output, across `call` and `finish`.
  std::string transcript;

 private:
  pid_t pid_ = 0;
  int status_ = -1;
  int next_id_ = 0;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

// This test's own copy of the device key: HKDF-SHA256 over the machine identifier.
std::string machine_identifier() {
  // Takes the first of the two files with non-empty text after trailing whitespace is trimmed. It
  // returns empty when neither has any.
  for (const char* p : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::string text = read_file(p);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    if (!text.empty()) return text;
  }
  return {};
}

// Derives 32 bytes with HKDF-SHA256 from a fixed salt and info. The good cases in
// RestoreRefusesOtherFiles restore only if this matches the host's key byte for byte.
std::string device_key(const std::string& identifier) {
  const std::string salt = "ai.corvanelle.desktop/device-key/salt/1";
  const std::string info = "corvanelle sealed storage v1.0";
  std::string key(32, '\0');
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  EVP_PKEY_derive_init(ctx);
  EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256());
  EVP_PKEY_CTX_set1_hkdf_salt(ctx, reinterpret_cast<const unsigned char*>(salt.data()), salt.size());
  EVP_PKEY_CTX_set1_hkdf_key(ctx, reinterpret_cast<const unsigned char*>(identifier.data()), identifier.size());
  EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(info.data()), info.size());
  std::size_t len = key.size();
  EVP_PKEY_derive(ctx, reinterpret_cast<unsigned char*>(key.data()), &len);
  EVP_PKEY_CTX_free(ctx);
  return key;
}

// nonce | AES-256-GCM ciphertext | tag.
std::string seal(const std::string& plaintext, const std::string& key) {
  // A fresh random 12-byte nonce is used per file and no additional data is bound. GCM ciphertext
  // is as long as the plaintext, so a 10-byte plaintext seals to 12 + 10 + 16 = 38 bytes.
  std::string nonce(12, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), 12);
  std::string out = nonce + std::string(plaintext.size(), '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(nonce.data()));
  int n = 0;
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data() + 12), &n,
                    reinterpret_cast<const unsigned char*>(plaintext.data()), static_cast<int>(plaintext.size()));
  // For GCM the final step writes no bytes, but it must run before the tag can be read.
  EVP_EncryptFinal_ex(ctx, nullptr, &n);
  std::string tag(16, '\0');
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
  EVP_CIPHER_CTX_free(ctx);
  return out + tag;
}

class SessionAcrossLaunches : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep runs and tests from sharing a folder. Any leftovers from
    // an earlier run are removed before use.
    root = fs::temp_directory_path() / ("session-host-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
    data = root / "data";
    log = root / "stderr.txt";
  }
  void TearDown() override { fs::remove_all(root); }

  fs::path session() const { return data / "session.bin"; }
  void write_session(const std::string& bytes) {
    fs::create_directories(data);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // any host is started.
    std::ofstream(session(), std::ios::binary) << bytes;
  }
  // Everything the hosts wrote, for the secret checks.
  std::string output(const Host& h) const { return h.transcript + read_file(log); }

  fs::path root, data, log;
};

// Shows the session surviving process boundaries: written by one launch, then read back and
// updated by later ones.
TEST_F(SessionAcrossLaunches, PersistInOneLaunchRestoreInTheNext) {
  const std::string bearer = "bearer-SECRET-1";
  const std::string refresh = "refresh-SECRET-1";
  {
    Host first(data, log);
    EXPECT_EQ(first.call("auth_token_persist", {{"token", bearer}, {"refreshToken", refresh}})["ok"], true);
    EXPECT_EQ(first.call("auth_status")["result"], (json{{"hasToken", true}}));
    EXPECT_EQ(first.finish(), 0);
    EXPECT_EQ(first.transcript.find("SECRET"), std::string::npos);
  }
  const std::string sealed = read_file(session());
  // With the 22-byte header line, a 15-byte bearer and a 16-byte refresh token, the file must be
  // 12 + 22 + 15 + 1 + 16 + 16 = 82 bytes. The only separator is one line feed between the tokens,
  // with none after the refresh token.
  ASSERT_EQ(sealed.size(), 12 + std::string("corvanelle:session:v2\n").size() + bearer.size() + 1 + refresh.size() + 16);
  EXPECT_EQ(sealed.find("SECRET"), std::string::npos);
  // Masking to `perms::all` drops type bits, so the file must be exactly owner read and write,
  // with nothing for group or others.
  EXPECT_EQ(fs::status(session()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  Host second(data, log);
  // A new launch holds no token until `auth_token_restore` is called explicitly.
  EXPECT_EQ(second.call("auth_status")["result"], (json{{"hasToken", false}}));
  EXPECT_EQ(second.call("auth_token_restore")["result"], true);
  EXPECT_EQ(second.call("auth_status")["result"], (json{{"hasToken", true}}));
  EXPECT_EQ(second.call("auth_refresh_token_get")["result"], refresh);

  // A new bearer without a refresh token keeps the stored refresh token.
  EXPECT_EQ(second.call("auth_token_persist", {{"token", "bearer-SECRET-2"}})["ok"], true);
  EXPECT_EQ(second.finish(), 0);
  Host third(data, log);
  EXPECT_EQ(third.call("auth_token_restore")["result"], true);
  EXPECT_EQ(third.call("auth_refresh_token_get")["result"], refresh);
  // An empty refresh token is kept in memory but restores as none.
  EXPECT_EQ(third.call("auth_token_persist", {{"token", ""}, {"refreshToken", ""}})["ok"], true);
  EXPECT_EQ(third.call("auth_refresh_token_get")["result"], "");
  EXPECT_EQ(third.call("auth_status")["result"], (json{{"hasToken", true}}));
  third.finish();
  Host fourth(data, log);
  EXPECT_EQ(fourth.call("auth_token_restore")["result"], true);
  // After an empty refresh token was persisted, restoring gives null rather than an empty string.
  EXPECT_EQ(fourth.call("auth_refresh_token_get")["result"], nullptr);
  fourth.finish();
  // The log holds the standard error of all four launches, because each opened it for appending.
  EXPECT_EQ(read_file(log).find("SECRET"), std::string::npos);
}

TEST_F(SessionAcrossLaunches, RestoreRefusesOtherFiles) {
  // The test fails rather than skips when no machine identifier can be read, because the key
  // cannot be derived without it.
  const std::string identifier = machine_identifier();
  ASSERT_FALSE(identifier.empty());
  const std::string key = device_key(identifier);
  // A key from a different identifier stands for a file sealed on another machine.
  const std::string other_key = device_key(identifier + "x");

  // Files of the right shape restore (which also proves that this test's key is the host's).
  struct Good {
    std::string plaintext;
    json refresh;
  };
  // The trailing line feed is optional and the header alone is accepted. A refresh token is
  // expected only when a third line exists; otherwise it reads as null.
  const Good good[] = {
      {"corvanelle:session:v2\nT-SECRET\n", nullptr},
      {"corvanelle:session:v2\nT-SECRET", nullptr},
      {"corvanelle:session:v2\n", nullptr},
      {"corvanelle:session:v2\nT-SECRET\nR-SECRET", "R-SECRET"},
  };
  for (const auto& g : good) {
    SCOPED_TRACE(g.plaintext);
    write_session(seal(g.plaintext, key));
    Host h(data, log);
    EXPECT_EQ(h.call("auth_token_restore")["result"], true);
    EXPECT_EQ(h.call("auth_refresh_token_get")["result"], g.refresh);
    EXPECT_EQ(h.call("auth_status")["result"], (json{{"hasToken", true}}));
    h.finish();
    // Only the bearer is searched for, because `auth_refresh_token_get` legitimately returns
    // R-SECRET in the transcript.
    EXPECT_EQ(h.transcript.find("T-SECRET"), std::string::npos);
  }

  // Byte 20 lies past the 12-byte nonce, inside the ciphertext, so flipping one bit there must
  // fail the tag check.
  std::string tampered = seal("corvanelle:session:v2\nT-SECRET\nR\n", key);
  tampered[20] ^= 1;
  // Each case must be refused by restore while any token already held stays untouched.
  struct Case {
    std::string name;
    std::optional<std::string> file;  // nullopt: no file at all
  };
  const Case cases[] = {
      {"missing", std::nullopt},
      {"tampered", tampered},
      {"truncated", seal("corvanelle:session:v2\nT\n", key).substr(0, 20)},
      {"empty", ""},
      {"other machine", seal("corvanelle:session:v2\nT\n", other_key)},
      {"not utf-8", seal("corvanelle:session:v2\nT\xFF\n", key)},
      {"other version", seal("corvanelle:session:v3\nT\n", key)},
      {"other case", seal("Corvanelle:session:v2\nT\n", key)},
      {"header without line feed", seal("corvanelle:session:v2", key)},
  };
  // The file is removed before each case so the "missing" case really has none. `gateway_set_auth`
  // sets a token first, so the test can see that a refused restore leaves it alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(session());
    if (c.file) write_session(*c.file);
    Host h(data, log);
    ASSERT_EQ(h.call("gateway_set_auth", {{"token", "earlier"}})["ok"], true);
    EXPECT_EQ(h.call("auth_token_restore")["result"], false);
    EXPECT_EQ(h.call("auth_status")["result"], (json{{"hasToken", true}}));  // the earlier token stays
    EXPECT_EQ(h.call("auth_refresh_token_get")["result"], nullptr);
    EXPECT_EQ(h.finish(), 0);
    if (c.file) {
      // A refused restore neither deletes nor rewrites the file.
      EXPECT_EQ(read_file(session()), *c.file) << "the file stays in place";
    }
  }
  EXPECT_EQ(read_file(log).find("SECRET"), std::string::npos);
}

// Signing out must drop the tokens in memory, delete the session file and end any masking vault.
TEST_F(SessionAcrossLaunches, ClearEmptiesTokensFileAndVaults) {
  Host h(data, log);
  // Clearing with nothing held still answers with a null result rather than an error.
  ASSERT_EQ(h.call("auth_token_clear")["result"], nullptr);  // nothing to clear
  ASSERT_EQ(h.call("auth_token_persist", {{"token", "b-SECRET"}, {"refreshToken", "r-SECRET"}})["ok"], true);
  ASSERT_TRUE(fs::exists(session()));
  // A masking session that signing out must end.
  auto masked = h.call("mask_text", {{"text", "Ahmet Yılmaz ile görüştüm"},
                                     {"promote", json::array()},
                                     {"unmaskedAttachments", 0},
                                     {"mentions", json::array()}});
  ASSERT_EQ(masked["ok"], true) << masked.dump();
  const std::string vault = masked["result"]["vaultId"].get<std::string>();
  // While the vault is live its status is an object; after clearing, the same query must give
  // null.
  EXPECT_TRUE(h.call("mask_vault_status", {{"vaultId", vault}})["result"].is_object());

  EXPECT_EQ(h.call("auth_token_clear")["result"], nullptr);
  EXPECT_FALSE(fs::exists(session()));
  EXPECT_EQ(h.call("auth_status")["result"], (json{{"hasToken", false}}));
  EXPECT_EQ(h.call("auth_refresh_token_get")["result"], nullptr);
  EXPECT_EQ(h.call("mask_vault_status", {{"vaultId", vault}})["result"], nullptr);
  h.finish();

  Host next(data, log);
  EXPECT_EQ(next.call("auth_token_restore")["result"], false);
  next.finish();
  // Combines the first host's transcript with the shared log, which also holds the second launch's
  // standard error.
  EXPECT_EQ(output(h).find("SECRET"), std::string::npos);
}

// Without a folder of its own the session is not kept anywhere: no HOME and no absolute XDG_DATA_HOME, or a
// data folder that another user could have planted (not ours, or writable by others).
TEST_F(SessionAcrossLaunches, NoPrivateDataFolderNoSession) {
  // A case either replaces the environment, when `folder` is empty, or passes a folder made with
  // the given permissions.
  struct Case {
    std::string name;
    std::vector<std::string> env;  // used when the data folder is not given
    std::optional<fs::perms> folder;  // a data folder given with these permissions
    bool other_owner = false;
    std::string message;  // the start of the unavailable message
  };
  const std::vector<Case> cases = {
      {"neither HOME nor an absolute XDG_DATA_HOME", {"XDG_DATA_HOME=relative/dir"}, std::nullopt, false,
       "unknown path"},
      {"no environment at all", {}, std::nullopt, false, "unknown path"},
      {"writable by others", {}, fs::perms::owner_all | fs::perms::others_all, false, "the data folder "},
      {"writable by the group", {}, fs::perms::owner_all | fs::perms::group_write, false, "the data folder "},
      {"another user's folder", {}, fs::perms::owner_all, true, "the data folder "},
  };
  // Compared with its state before the loop rather than checked for absence, since a file there
  // may predate this test.
  const fs::path shared_fallback = fs::temp_directory_path() / "ai.corvanelle.desktop" / "session.bin";
  const bool fallback_existed = fs::exists(shared_fallback);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Changing a folder's owner to another user needs root, so this case is skipped for other
    // users.
    if (c.other_owner && geteuid() != 0) continue;  // only root can give a folder to another user
    fs::path dir;
    if (c.folder) {
      // The pointer difference gives the case's index, so each case gets its own folder.
      dir = root / ("data-" + std::to_string(&c - cases.data()));
      fs::create_directories(dir);
      fs::permissions(dir, *c.folder);
      if (c.other_owner) {
        ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
      }
    }
    // With a folder, the host gets `--data-dir` and inherits this process's environment. Without
    // one, `dir` is empty and only the case's entries are passed, so "no environment at all" also
    // has no HOME.
    Host h(dir, log, c.folder ? std::nullopt : std::optional(c.env));
    auto persisted = h.call("auth_token_persist", {{"token", "b-SECRET"}});
    ASSERT_EQ(persisted["ok"], false) << persisted.dump();
    EXPECT_EQ(persisted["error"]["kind"], "unavailable");
    // Only the start of the message is compared, so the text after it may vary.
    EXPECT_EQ(persisted["error"]["message"].get<std::string>().substr(0, c.message.size()), c.message)
        << persisted.dump();
    // The slots are set all the same; nothing is written anywhere.
    EXPECT_EQ(h.call("auth_status")["result"], (json{{"hasToken", true}}));
    // Restoring is refused as unavailable as well, not reported as finding no file.
    EXPECT_EQ(h.call("auth_token_restore")["error"]["kind"], "unavailable");
    EXPECT_EQ(h.finish(), 0);
    if (c.folder) {
      EXPECT_FALSE(fs::exists(dir / "session.bin"));
    }
    // The host must not fall back to a folder shared by all users.
    EXPECT_EQ(fs::exists(shared_fallback), fallback_existed) << "a session in the shared temporary folder";
  }
}

TEST_F(SessionAcrossLaunches, TokensWithLineBreaksAreRefused) {
  Host h(data, log);
  // The third token is built with an explicit length of 8, because a literal would stop at the NUL
  // and give just SECRET.
  const std::string tokens[] = {"SECRET\nx", "SECRET\rx", std::string("SECRET\0x", 8)};
  for (const auto& t : tokens) {
    // In the refresh case the bearer "fine" is valid on its own, yet `hasToken` must stay false.
    // This shows a rejected call sets neither slot, unlike the unavailable case where the slots
    // are still set.
    for (bool as_refresh : {false, true}) {
      SCOPED_TRACE(as_refresh ? "refresh" : "bearer");
      json args = as_refresh ? json{{"token", "fine"}, {"refreshToken", t}} : json{{"token", t}};
      auto answer = h.call("auth_token_persist", args);
      ASSERT_EQ(answer["ok"], false) << answer.dump();
      EXPECT_EQ(answer["error"]["kind"], "other");
      EXPECT_FALSE(answer["error"]["message"].get<std::string>().empty());
      EXPECT_FALSE(fs::exists(session()));
      EXPECT_EQ(h.call("auth_status")["result"], (json{{"hasToken", false}}));
    }
  }
  h.finish();
  // The secrets must appear in neither the error answers nor the log.
  EXPECT_EQ(output(h).find("SECRET"), std::string::npos);
}

}  // namespace
