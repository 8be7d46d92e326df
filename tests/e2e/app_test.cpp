// Runs the real application executable (with the fixture front end embedded) in a real WebKitGTK window
// under xvfb-run and dbus-run-session: its page loads and calls commands, the menu-bar window exists hidden,
// closing the main window hides it, and a second launch brings it back. The page writes what it sees to the
// key-value store, which this test reads from the data directory.
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

// What a window manager sends when the user clicks the close button (x11_close.cpp).
bool request_close(unsigned long window);

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path out_dir = E2E_OUT;
const fs::path home = out_dir / "app-home";
const fs::path store_file = home / "data" / "ai.corvanelle.desktop" / "store.json";

pid_t launch() {
  pid_t pid = fork();
  if (pid == 0) {
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    const std::string log = (out_dir / "app.log").string();
    if (FILE* f = std::fopen(log.c_str(), "a")) {
      dup2(fileno(f), 1);
      dup2(fileno(f), 2);
    }
    execl(E2E_APP, E2E_APP, static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

nlohmann::json store() {
  std::ifstream in(store_file);
  if (!in) return nlohmann::json::object();
  std::stringstream text;
  text << in.rdbuf();
  auto j = nlohmann::json::parse(text.str(), nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

// Waits (at most a minute) until the store holds `key` with a value accepted by `ok`; the last value seen.
template <class Pred>
nlohmann::json wait_key(const std::string& key, Pred ok) {
  nlohmann::json value;
  for (int i = 0; i < 600; ++i) {
    auto s = store();
    if (s.contains(key)) {
      value = s[key];
      if (ok(value)) return value;
    }
    std::this_thread::sleep_for(100ms);
  }
  ADD_FAILURE() << "store key " << key << " never settled; last " << value.dump();
  return value;
}
nlohmann::json wait_key(const std::string& key) {
  return wait_key(key, [](const nlohmann::json&) { return true; });
}

std::vector<unsigned long> visible_app_windows() {
  std::vector<unsigned long> ids;
  FILE* p = popen("xdotool search --onlyvisible --name '^Corvanelle$' 2>/dev/null", "r");
  if (!p) return ids;
  unsigned long id;
  while (std::fscanf(p, "%lu", &id) == 1) ids.push_back(id);
  pclose(p);
  return ids;
}

template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 300; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

bool screenshot(const fs::path& file) {
  if (!gdk_init_check(nullptr, nullptr)) return false;
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  bool saved = pixbuf && gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr);
  if (pixbuf) g_object_unref(pixbuf);
  return saved;
}

bool alive(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == 0;
}

void stop(pid_t pid) {
  if (pid <= 0 || !alive(pid)) return;
  kill(pid, SIGTERM);
  if (!eventually([&] { return !alive(pid); })) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

}  // namespace

TEST(AppE2E, MainWindowCommandsMenubarCloseAndSecondLaunch) {
  fs::remove_all(home);
  fs::create_directories(home);
  const pid_t app = launch();
  ASSERT_GT(app, 0);

  // The main page loaded and its commands answered through the dispatcher.
  wait_key("main.loaded", [](const nlohmann::json& v) { return v == true; });
  auto s = store();
  EXPECT_EQ(s["main.host_os"], (nlohmann::json{{"ok", "linux"}}));
  EXPECT_EQ(s["main.mcp_app_register"], (nlohmann::json{{"err", "id must be 32 lowercase hex characters"}}));
  EXPECT_EQ(s["main.open_external"], (nlohmann::json{{"err", "refusing to open a `file:` link"}}));

  // The menu-bar window exists with its page loaded, hidden; its permissions differ from the main window's.
  wait_key("menubar.loaded", [](const nlohmann::json& v) { return v == true; });
  EXPECT_EQ(store()["menubar.host_os"], (nlohmann::json{{"err", "Command host_os not allowed by ACL"}}));
  std::vector<unsigned long> windows;
  ASSERT_TRUE(eventually([&] { return (windows = visible_app_windows()).size() == 1; }))
      << "visible windows: " << visible_app_windows().size();
  EXPECT_TRUE(screenshot(out_dir / "app-main.png"));

  // Closing the main window hides it and tells the pages, the hidden menu-bar page too; the process lives on.
  ASSERT_TRUE(request_close(windows[0]));
  wait_key("main.hidden", [](const nlohmann::json& v) { return v == 1; });
  wait_key("menubar.hidden", [](const nlohmann::json& v) { return v == 1; });
  EXPECT_TRUE(eventually([] { return visible_app_windows().empty(); }));
  EXPECT_TRUE(alive(app));

  // A second launch hands over to the first and ends; the first brings its main window forward.
  const pid_t second = launch();
  int status = -1;
  ASSERT_TRUE(eventually([&] { return waitpid(second, &status, WNOHANG) == second; }));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  wait_key("main.shown", [](const nlohmann::json& v) { return v.is_number() && v >= 1; });
  wait_key("menubar.shown", [](const nlohmann::json& v) { return v.is_number() && v >= 1; });
  EXPECT_TRUE(eventually([] { return visible_app_windows().size() == 1; }));
  EXPECT_TRUE(screenshot(out_dir / "app-main-again.png"));
  EXPECT_TRUE(alive(app));
  stop(app);
}
