// The executable in both modes: the worker switch runs the document-text worker without the desktop
// library (not even mapped); any other command line loads that library.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

// The child's environment is the extra entries followed by every entry inherited from this
// process.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Pipe ends held by the parent; finish closes both and reaps the pid.
struct Child {
  pid_t pid = -1;
  int in = -1;   // its standard input
  int out = -1;  // its standard output and error
};

Child start(const fs::path& program, const std::vector<std::string>& args, std::vector<std::string> env = {}) {
  int in[2], out[2];
  // Both pipes are close-on-exec, so the child keeps only the ends duplicated onto 0, 1 and 2;
  // stdout and stderr share one pipe, so output holds both.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  std::vector<std::string> all{program.string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv and envp point into all and env, which stay alive until posix_spawn returns.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  Child child;
  const int spawned = ::posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The parent drops its copies of the child's ends, so reading out reaches end of file once the
  // child exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (spawned != 0) throw std::runtime_error("posix_spawn");
  child.in = in[1];
  child.out = out[0];
  return child;
}

struct Ended {
  int exit_code = -1;
  std::string output;
};

// Writes the input and closes stdin before reading, so the child sees end of input; then reads to
// end of file and reaps. A death by signal gives exit code -1.
Ended finish(Child& child, std::string_view input) {
  (void)!::write(child.in, input.data(), input.size());
  ::close(child.in);
  Ended ended;
  char buffer[4096];
  for (ssize_t n; (n = ::read(child.out, buffer, sizeof buffer)) > 0;) ended.output.append(buffer, static_cast<std::size_t>(n));
  ::close(child.out);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  ended.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ended;
}

// The executable alone in a folder of its own: its desktop library is not beside it.
class WithoutLibrary : public ::testing::Test {
 protected:
  // Copies only the executable into a per-process folder, so the desktop library is not beside it
  // there.
  void SetUp() override {
    dir = fs::temp_directory_path() / fmt::format("entry-{}", ::getpid());
    fs::create_directories(dir);
    fs::copy_file(CORVANELLE_EXECUTABLE, dir / "corvanelle", fs::copy_options::overwrite_existing);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(WithoutLibrary, OnlyTheExactSwitchRunsTheWorker) {
  const std::string no_library =
      "could not load the desktop application: libcorvanelle-gui.so: cannot open shared object file: No such file or "
      "directory\n";
  // Each case gives the arguments and the expected exit code and combined output.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    std::string output;
  } cases[] = {
      {"the switch alone", {"--corvanelle-extract-pdf"}, 0, "\xC5\x9E" "ahin"},
      {"after an ordinary argument", {"x", "--corvanelle-extract-pdf"}, 0, "\xC5\x9E" "ahin"},
      {"given twice", {"--corvanelle-extract-pdf", "--corvanelle-extract-pdf"}, 0, "\xC5\x9E" "ahin"},
      {"with a value", {"--corvanelle-extract-pdf=1"}, 1, no_library},
      {"in other letter case", {"--Corvanelle-Extract-Pdf"}, 1, no_library},
      {"no argument", {}, 1, no_library},
  };
  // One input runs through every case: only the exact switch, anywhere in the arguments and even
  // repeated, runs the worker; a value, another letter case or no arguments load the library and
  // fail with code 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Child child = start(dir / "corvanelle", c.args);
    const Ended ended = finish(child, "\xDE" "ahin");  // Windows-1254 text
    EXPECT_EQ(ended.exit_code, c.exit_code);
    EXPECT_EQ(ended.output, c.output);
  }
}

// The loader reports every object it maps (at start and through dlopen) into a file of its own.
TEST_F(WithoutLibrary, WorkerMapsNoPartOfTheDesktopApplication) {
  // Runs the executable in its build location, where the library is present, with the loader
  // writing its report to loader.<pid> in the test folder.
  Child child = start(CORVANELLE_EXECUTABLE, {"--corvanelle-extract-pdf"},
                      {"LD_DEBUG=files", "LD_DEBUG_OUTPUT=" + (dir / "loader").string()});
  // Plain ASCII input comes back unchanged.
  EXPECT_EQ(finish(child, "text").output, "text");
  std::ifstream in(dir / fmt::format("loader.{}", child.pid));
  std::stringstream report;
  report << in.rdbuf();
  // The worker maps the PDF text library, so an empty or missing report fails here rather than
  // passing the absence checks below.
  EXPECT_NE(report.str().find("libpoppler-cpp"), std::string::npos) << report.str();
  for (const char* gui : {"libcorvanelle-gui", "libgtk-3", "libwebkit2gtk", "libjavascriptcoregtk", "libcurl"}) {
    EXPECT_EQ(report.str().find(gui), std::string::npos) << gui;
  }
}

}  // namespace
