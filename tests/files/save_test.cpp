/*
 * Tests the local save helpers. plain_file_name reduces a suggested name to a single file name.
 * save_text_file and save_bytes_file ask a SaveDialog for a target and write to it, and the
 * chat_save_* calls first download through the gateway, then ask, then write. FakePanel stands in
 * for the dialog, and the Save fixture gives each test its own temp folder. entries() proves no
 * temporary or stray file is left beside the target. Failure cases check the error kind and
 * message, including OS errors from a missing folder or a file-size limit.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "files/files.hpp"
#include "files/service_fixture.hpp"

namespace corvanelle::files {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::kind_of;
using testing::run;
using testing::Service;

// A save panel that answers at once with a fixed path (or cancels) and remembers what it was asked.
struct FakePanel {
  // An empty answer means the user cancelled.
  std::optional<fs::path> answer;
  // Shared so that every copy of the dialog, each of which captures it by value, records into the
  // one list the test reads afterwards.
  std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();

  SaveDialog dialog() const {
    // The lambda captures copies, so the returned dialog stays usable after the FakePanel
    // temporary it came from is gone, as in FakePanel{missing}.dialog().
    return [answer = answer, asked = asked](const std::string& name) {
      asked->push_back(name);
      return answer;
    };
  }
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  // Sorted because directory_iterator gives no fixed order.
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string message_of(const gateway::GatewayError& e) {
  // Errors that have no message field, such as http ones, give an empty string.
  return gateway::to_json(e).value("message", std::string());
}

class Save : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test name keeps each test's files apart. The remove_all that follows clears anything
    // left by an earlier run that was cut short.
    dir = fs::temp_directory_path() /
          fmt::format("files-save-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST(PlainFileName, KeepsOnlyAPlainName) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"report.pdf", "report.pdf"},   {"../../etc/passwd", "passwd"}, {"/abs/dir/", ""},
      {"C:\\Users\\x\\a.txt", "a.txt"}, {"a\nb\t\x7f" "c.txt", "abc.txt"}, {"..", ""},
      {".", ""},                      {"", ""},                       {"\xc3\xa9t\xc3\xa9 .md", "\xc3\xa9t\xc3\xa9 .md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(plain_file_name(c.in), c.out);
  }
}

TEST_F(Save, WritesReplacesAndCancels) {
  struct Case {
    std::string name;
    std::optional<std::string> before;
    std::string contents;
  };
  const Case cases[] = {
      {"new file", std::nullopt, "hello\r\n"},
      {"empty contents", std::nullopt, ""},
      {"shorter over longer", std::string(4096, 'x'), "short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = dir / "out.txt";
    // Each case starts from a clean target, pre-filled with the old contents when the case has
    // any.
    fs::remove(target);
    if (c.before) write_file(target, *c.before);
    // The panel answers with target whatever name it is asked.
    FakePanel panel{target};
    // The suggested "../out.txt" reaches the panel only as "out.txt", as the check on asked below
    // confirms.
    EXPECT_TRUE(run(save_text_file(panel.dialog(), "../out.txt", c.contents)).value());
    EXPECT_EQ(read_file(target), c.contents);
    EXPECT_EQ(*panel.asked, std::vector<std::string>{"out.txt"});
    // Only out.txt remains, so no temporary file is left in the folder, even after a 4096-byte
    // file is replaced with five bytes.
    EXPECT_EQ(entries(dir), std::vector<std::string>{"out.txt"});
  }
  // Cancelled, or no panel at all: false, nothing written.
  write_file(dir / "out.txt", "kept");
  // A panel with no answer and a default-constructed SaveDialog both mean there is no target: the
  // call returns false, not an error.
  for (const SaveDialog& dialog : {FakePanel{}.dialog(), SaveDialog{}}) {
    EXPECT_FALSE(run(save_text_file(dialog, "out.txt", "new")).value());
  }
  EXPECT_EQ(read_file(dir / "out.txt"), "kept");
  EXPECT_EQ(entries(dir), std::vector<std::string>{"out.txt"});
}

TEST_F(Save, KeepsTheModeOfAReplacedFileAndFollowsALink) {
  const fs::path real = dir / "real.txt";
  const fs::path link = dir / "link.txt";
  write_file(real, "old content");
  ::chmod(real.c_str(), 0640);
  // The link target is relative and resolves against dir.
  fs::create_symlink("real.txt", link);
  FakePanel panel{link};
  EXPECT_TRUE(run(save_text_file(panel.dialog(), "x", "new")).value());
  // link.txt is still a link: the write went through to real.txt instead of replacing the link
  // with a regular file.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(real), "new");
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  // The replaced file keeps its 0640 mode rather than taking the mode of a newly created file.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(entries(dir), (std::vector<std::string>{"link.txt", "real.txt"}));
}

TEST_F(Save, WriteFailuresNameThePathAndLeaveTheEarlierFile) {
  // A path in a missing folder.
  const fs::path missing = dir / "nope" / "a.txt";
  // The message names the chosen path and appends the OS text with error 2.
  auto r = run(save_text_file(FakePanel{missing}.dialog(), "a.txt", "x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(gateway::to_json(r.error()),
            json({{"kind", "invalid_argument"},
                  {"message", "failed to write file to " + missing.string() + ": No such file or directory (os error 2)"}}));

  // A write that fails part-way (the file-size limit) leaves the earlier file whole and no temporary file.
  const fs::path target = dir / "doc.bin";
  write_file(target, "earlier");
  ::signal(SIGXFSZ, SIG_IGN);
  // The current limits are saved so they can be restored right after the call. Only the soft limit
  // is lowered, to 1024 bytes, below the 8192-byte body.
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  small.rlim_cur = 1024;
  // SIGXFSZ is ignored above, so passing the limit makes the write fail with os error 27 instead
  // of ending the process.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto big = run(save_bytes_file(FakePanel{target}.dialog(), std::string(8192, 'z'),
                                 "%7B%22suggestedName%22%3A%22doc.bin%22%7D"));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_FALSE(big);
  EXPECT_EQ(message_of(big.error()), "failed to write file to " + target.string() + ": File too large (os error 27)");
  // The target keeps its old bytes, and entries shows that no partial or temporary file remains.
  EXPECT_EQ(read_file(target), "earlier");
  EXPECT_EQ(entries(dir), std::vector<std::string>{"doc.bin"});
}

TEST_F(Save, SaveBytesReadsItsHeaderBeforeThePanel) {
  struct Case {
    std::string name;
    std::optional<std::string> body;
    std::optional<std::string> header;
    std::string kind;
    std::string message;  // prefix
  };
  const Case cases[] = {
      {"json body", std::nullopt, "%7B%7D", "invalid_argument", "expected a raw ArrayBuffer body"},
      {"no header", "b", std::nullopt, "invalid_argument", "missing x-corvanelle-upload header"},
      {"no suggestedName", "b", "%7B%22name%22%3A%22a%22%7D", "serialization", "missing field `suggestedName`"},
      {"not a string", "b", "%7B%22suggestedName%22%3A1%7D", "serialization", "invalid type: integer `1`"},
  };
  // One panel serves every case. Its asked list staying empty proves each header problem is
  // reported before any panel is shown.
  FakePanel panel{dir / "never"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A nullopt body stands for a JSON body rather than raw bytes.
    auto r = run(save_bytes_file(panel.dialog(), c.body, c.header));
    ASSERT_FALSE(r);
    EXPECT_EQ(kind_of(r), c.kind);
    EXPECT_EQ(message_of(r.error()).substr(0, c.message.size()), c.message);
  }
  EXPECT_TRUE(panel.asked->empty());

  const std::string bytes("\x00\xff\x10", 3);
  FakePanel ok{dir / "b.bin"};
  // The suggested name in the header contains an encoded slash and an extra member. The panel is
  // asked only b.bin, and the extra member causes no error.
  EXPECT_TRUE(run(save_bytes_file(ok.dialog(), bytes, "%7B%22suggestedName%22%3A%22a%2Fb.bin%22%2C%22x%22%3A1%7D")).value());
  EXPECT_EQ(read_file(dir / "b.bin"), bytes);
  EXPECT_EQ(*ok.asked, std::vector<std::string>{"b.bin"});
}

TEST_F(Save, ChatSavesDownloadFirstThenAsk) {
  struct Case {
    std::string name;
    std::string route;
    // Each case wraps one chat save, so the same sequence runs for file, attachment and artifact.
    std::function<Task<bool>(const GatewayState&, const SaveDialog&)> call;
    std::string what;
  };
  const Case cases[] = {
      {"file", "/v2/conversations/c/files/f/download",
       [](const GatewayState& s, const SaveDialog& d) { return chat_save_file(s, d, "c", "f", "name.txt"); }, "file"},
      {"attachment", "/v2/chat/attachments/c/a/download",
       [](const GatewayState& s, const SaveDialog& d) { return chat_save_attachment(s, d, "c", "a", "name.txt"); },
       "attachment"},
      {"artifact", "/v2/runs/r/artifacts/name.txt/download",
       [](const GatewayState& s, const SaveDialog& d) { return chat_save_artifact(s, d, "r", "name.txt"); },
       "artifact"},
  };
  // 3 MiB of a repeating byte pattern, so a truncated or misordered write shows up in the
  // comparison.
  std::string payload(3u << 20, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 31);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service svc;
    svc.fake.route("GET", c.route, test::reply(200, payload));
    const fs::path target = dir / (c.name + ".out");
    FakePanel panel{target};
    EXPECT_TRUE(run(c.call(svc.state, panel.dialog())).value());
    // Plain == inside EXPECT_TRUE keeps a 3 MiB mismatch from being printed.
    EXPECT_TRUE(read_file(target) == payload);
    EXPECT_EQ(*panel.asked, std::vector<std::string>{"name.txt"});

    // Cancelling after a successful download gives false, not an error.
    EXPECT_FALSE(run(c.call(svc.state, FakePanel{}.dialog())).value());

    const fs::path missing = dir / "nope" / "x";
    auto failed = run(c.call(svc.state, FakePanel{missing}.dialog()));
    ASSERT_FALSE(failed);
    // The message names what was saved (file, attachment or artifact) as well as the path.
    EXPECT_EQ(message_of(failed.error()),
              "failed to write " + c.what + " to " + missing.string() + ": No such file or directory (os error 2)");

    // A failed download shows no panel.
    svc.fake.route("GET", c.route, test::reply(404, "no such thing"));
    // The route now answers 404 for the same path.
    FakePanel unused{target};
    auto gone = run(c.call(svc.state, unused.dialog()));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gateway::to_json(gone.error()),
              json({{"kind", "http"}, {"status", 404}, {"body", "no such thing"}}));
    // The download failed, so the panel was never asked.
    EXPECT_TRUE(unused.asked->empty());

    // With no upstream and no token, the call stops at not_initialized before downloading or
    // asking.
    Service unconfigured(false, std::nullopt);
    EXPECT_EQ(kind_of(run(c.call(unconfigured.state, unused.dialog()))), "not_initialized");
    EXPECT_TRUE(unused.asked->empty());
  }
}

}  // namespace
}  // namespace corvanelle::files
