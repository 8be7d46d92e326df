// Runs the framework's host program in a real WebKitGTK window (under xvfb-run and dbus-run-session) and
// checks what its pages and the host report.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvanelle/build_settings.hpp"
#include "support/fake_service.hpp"

namespace {

using namespace std::chrono_literals;

// Lines of the host's stdout, collected by a reader thread.
struct Host {
  pid_t pid = -1;
  int to_host = -1;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> lines;
  std::thread reader;
  bool closed = false;

  // A failed check never leaves the host running.
  ~Host() { stop(); }

  void start(const std::vector<std::string>& args, const std::string& home) {
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      setenv("HOME", home.c_str(), 1);
      setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
      setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);  // plain X drawing, so that a screen capture sees the page
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_host = in[1];
    reader = std::thread([this, fd = out[0]] {
      FILE* f = fdopen(fd, "r");
      char buf[65536];
      while (fgets(buf, sizeof buf, f)) {
        std::string line(buf);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        std::lock_guard lock(mutex);
        lines.push_back(line);
        cv.notify_all();
      }
      fclose(f);
      std::lock_guard lock(mutex);
      closed = true;
      cv.notify_all();
    });
  }

  void send(const std::string& line) {
    if (to_host < 0) return;
    auto text = line + "\n";
    ASSERT_EQ(write(to_host, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // The rest of the first line that starts with the prefix (the n-th such line); fails after a long wait.
  std::string wait_for(const std::string& prefix, int nth = 1) {
    std::unique_lock lock(mutex);
    std::string found;
    bool ok = cv.wait_for(lock, 60s, [&] {
      int seen = 0;
      for (auto& l : lines)
        if (l.rfind(prefix, 0) == 0 && ++seen == nth) {
          found = l.substr(prefix.size());
          return true;
        }
      return closed;
    });
    EXPECT_TRUE(ok && !found.empty() || found == "") << "no line " << prefix;
    if (found.empty() && !ok) ADD_FAILURE() << "timed out waiting for " << prefix;
    return found;
  }

  nlohmann::json report(const std::string& name, int nth = 1) {
    auto text = wait_for("REPORT " + name + " ", nth);
    auto j = nlohmann::json::parse(text, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << "report " << name << ": " << text;
    return j;
  }

  bool any_line(const std::string& needle) {
    std::lock_guard lock(mutex);
    for (auto& l : lines)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }

  void stop() {
    if (pid > 0) {
      send("quit");
      int status = 0;
      for (int i = 0; i < 50 && waitpid(pid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
      if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
      }
      pid = -1;
    }
    if (to_host >= 0) close(to_host);
    to_host = -1;
    if (reader.joinable()) reader.join();
  }
};

std::string run_capture(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace

TEST(Shell, EndToEnd) {
  auto home = std::filesystem::temp_directory_path() / ("corvanelle-e2e-" + std::to_string(getpid()));
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(E2E_OUT);
  Host host;
  host.start({E2E_HOST}, home.string());
  host.wait_for("BUILT");

  // Commands in the main window: JSON, not found, frames in order on a channel, raw bytes with a header.
  EXPECT_EQ(host.report("echo"), nlohmann::json({{"x", 1}}));
  EXPECT_EQ(host.report("not-found"), nlohmann::json({{"err", "Command Host_os not found"}}));
  std::vector<int> want(50);
  for (int i = 0; i < 50; ++i) want[i] = i;
  EXPECT_EQ(host.report("frames"), nlohmann::json(want));
  EXPECT_EQ(host.report("raw"), nlohmann::json({0, 1, 2, 255}));
  EXPECT_EQ(host.wait_for("RAWHEADER "), "%7B%7D");
  EXPECT_EQ(host.report("store"), nlohmann::json({{"v", 1}}));
  // The policy with script hashes: the hashed inline script runs, a script added at run time does not.
  EXPECT_EQ(host.report("csp"), nlohmann::json({{"hashedInline", true}, {"injected", false}}));
  // A call the transport refuses is still readable by the page.
  EXPECT_EQ(host.report("refused"), nlohmann::json({{"status", 403}, {"reason", "missing or wrong key"}}));

  // An MCP app frame reaches nothing: no API, no handler (also through the prototype's getter), no IPC.
  auto probe = host.report("artifact");
  EXPECT_EQ(probe["api"], false);
  EXPECT_EQ(probe["handlers"], false);
  EXPECT_EQ(probe["protoGetter"], false);
  EXPECT_NE(probe["corsFetch"], 200);
  EXPECT_FALSE(host.any_line("artifact_probe")) << "the artifact frame's call reached the handler";

  // The menu-bar window: ACL refusals before the handler, an allowed command through.
  host.report("menubar-ready");
  EXPECT_EQ(host.report("menubar-acl"), nlohmann::json({{"err", "Command chat_stream not allowed by ACL"}}));
  EXPECT_EQ(host.report("menubar-dialog"), nlohmann::json({{"err", "Command plugin:dialog|save not allowed by ACL"}}));
  EXPECT_EQ(host.report("menubar-allowed"), nlohmann::json({{"ok", "gw-ok"}}));
  EXPECT_FALSE(host.any_line("INVOKE menubar chat_stream"));

  // An app event reaches both windows.
  host.send("do ping");
  EXPECT_EQ(host.report("event-main"), "hello");
  EXPECT_EQ(host.report("event-menubar"), "hello");

  auto shot = std::string(E2E_OUT) + "/main-window.png";
  host.send("snapshot " + shot);
  EXPECT_EQ(host.wait_for("SNAPSHOT "), "ok");

  // Extra mouse buttons over the main window become "mouse-navigation".
  auto id = run_capture("xdotool search --onlyvisible --name 'Corvanelle E2E' | head -1");
  ASSERT_FALSE(id.empty());
  run_capture("xdotool mousemove --window " + id + " 200 200 click 8");
  EXPECT_EQ(host.report("mouse-navigation"), "back");
  std::this_thread::sleep_for(300ms);  // past the 200 ms quiet time
  run_capture("xdotool mousemove --window " + id + " 200 200 click 9");
  EXPECT_EQ(host.report("mouse-navigation", 2), "forward");

  // Closing hides; presenting shows again.
  host.send("do close");
  EXPECT_EQ(host.report("window-hidden"), true);
  host.send("visible main");
  EXPECT_EQ(host.wait_for("VISIBLE main "), "0");
  host.send("do present");
  EXPECT_EQ(host.report("window-shown"), true);
  host.send("visible main");
  EXPECT_EQ(host.wait_for("VISIBLE main ", 2), "1");

  // A second launch hands its arguments over, ends, and brings the hidden window forward.
  host.send("do close");
  EXPECT_EQ(host.report("window-hidden", 2), true);
  int status = -1;
  pid_t second = fork();
  if (second == 0) {
    setenv("HOME", home.c_str(), 1);
    int devnull = open("/dev/null", 0);
    dup2(devnull, 1);
    execl(E2E_HOST, E2E_HOST, "corvanelle://open/thing", static_cast<char*>(nullptr));
    _exit(127);
  }
  waitpid(second, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto argv = nlohmann::json::parse(host.wait_for("SECOND "));
  EXPECT_EQ(argv.back(), "corvanelle://open/thing");
  EXPECT_EQ(host.report("window-shown", 2), true);
  host.send("visible main");
  EXPECT_EQ(host.wait_for("VISIBLE main ", 3), "1");

  host.stop();
  std::filesystem::remove_all(home);
}

// A page that goes away takes its frame channels with it: after a reload the old page's inbox stream ends at
// its next frame, the fake service sees the connection go, and no frame of the old page reaches the new one.
TEST(Shell, ReloadClosesTheOldPagesStreams) {
  namespace test = corvanelle::test;
  namespace build = corvanelle::build;
  const std::string api_host(build::dev_api_host);
  test::FakeService fake({.tls = true, .hosts = {api_host}});
  std::atomic<int> open_streams{0}, streams{0};
  fake.route("GET", "/v2/members/me/inbox/stream", [&](test::Exchange& ex) -> boost::asio::awaitable<void> {
    ++open_streams;
    ++streams;
    test::Headers headers{{"content-type", "text/event-stream"}};
    if (co_await ex.head(200, std::move(headers))) {
      for (int i = 0; i < 600; ++i) {
        std::string event = "id: " + std::to_string(i) + "\ndata: {\"type\":\"inbox.created\",\"item\":{\"n\":" +
                            std::to_string(i) + "}}\n\n";
        if (!co_await ex.chunk(std::move(event))) break;
        co_await ex.sleep(100ms);
      }
    }
    --open_streams;
  });

  auto home = std::filesystem::temp_directory_path() / ("corvanelle-e2e-reload-" + std::to_string(getpid()));
  std::filesystem::create_directories(home);
  Host host;
  host.start({E2E_HOST, "--ca-file", fake.ca_file(), "--resolve",
              api_host + ":443:127.0.0.1:" + std::to_string(fake.port())},
             home.string());
  host.wait_for("BUILT");
  host.report("main-ready");

  host.send("do subscribe");
  auto first = host.report("inbox-frame");
  EXPECT_EQ(first["kind"], "created") << first;
  const auto old_id = host.report("inbox-channel-id");
  EXPECT_EQ(open_streams.load(), 1);

  host.send("do reload");
  const auto new_id = host.report("reload-channel-id");
  EXPECT_NE(new_id, old_id) << "channel ids are unique across page loads";
  // The fake service drips a frame every 100 ms: the old stream's next one fails and the stream ends.
  EXPECT_TRUE(fake.wait_until([&](const test::FakeService&) { return open_streams.load() == 0; }))
      << "the old page's stream is still open";
  EXPECT_EQ(host.report("after-reload-frames"), nlohmann::json::array()) << "a frame of the old page arrived";
  EXPECT_EQ(streams.load(), 1) << "the ended stream reconnected";

  host.stop();
  std::filesystem::remove_all(home);
}