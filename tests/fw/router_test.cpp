// The call router: which calls reach which command, the framework's and plugins' own commands, and a command
// that throws. (That no call waits behind a blocked one is tested with the application's dispatcher.)
#include "fw/router.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/recording_host.hpp"
#include "support/recording_resolver.hpp"

namespace fw = corvanelle::fw;
namespace test = corvanelle::test;
using nlohmann::json;

namespace {

using Answer = test::RecordingResolver;

// Turns a router answer into JSON that EXPECT_EQ can compare and print. A JSON result gives {"ok":
// value}, a failure gives {"err": error}, and marker strings stand for no answer or a result that
// is not JSON.
json value_of(const std::optional<fw::CommandResult>& r) {
  if (!r) return "<no answer>";
  if (!*r) return json{{"err", r->error()}};
  if (const auto* v = std::get_if<json>(&**r)) return json{{"ok", *v}};
  return "<not json>";
}

struct RouterTest : ::testing::Test {
  // The folder name includes the process id and the test name, so concurrent test processes and
  // different tests do not share a data folder.
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("fw-router-" + std::to_string(::getpid()) + "-" +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  test::RecordingHost recorder;
  // The default application takes no command; returning false makes the router answer "Command …
  // not found".
  std::function<bool(fw::Invocation&&)> application = [](fw::Invocation&&) { return false; };
  std::unique_ptr<fw::Router> router;

  // Each test starts with no data folder and a visible main window at scale 1.0.
  void SetUp() override {
    std::filesystem::remove_all(dir);
    recorder.data_dir = dir;
    recorder.windows["main"] = {true, 1.0};
  }
  void TearDown() override {
    // The router is destroyed before its data folder is removed.
    router.reset();
    std::filesystem::remove_all(dir);
  }

  // A router with a small permission table: "app_cmd" for both windows, "main_cmd" and every framework
  // command for the main window only.
  void make(fw::Plugins plugins = {}) {
    fw::RouterConfig c;
    // Both tables are case-sensitive. A command that known() rejects is reported as not found, and
    // a known one that allowed() rejects is reported as not allowed by ACL.
    c.allowed = [](std::string_view command, std::string_view window) {
      if (command == "app_cmd") return window == "main" || window == "menubar";
      return window == "main" && (command == "main_cmd" || command.starts_with("plugin:") || command == "quick" ||
                                  command == "throws");
    };
    c.known = [](std::string_view command) {
      return command == "app_cmd" || command == "main_cmd" || command.starts_with("plugin:") || command == "quick" ||
             command == "throws";
    };
    c.plugins = plugins;
    // Calls through the member, so a test may assign application after make().
    c.application = [this](fw::Invocation&& inv) { return application(std::move(inv)); };
    router = std::make_unique<fw::Router>(std::move(c), recorder.host());
  }

  json call(std::string command, json args = json::object(), std::string window = "main") {
    // Routes one invocation with a recording resolver, blocks until the answer arrives, then
    // flattens it with value_of.
    auto answer = std::make_shared<Answer>();
    fw::route(*router, {std::move(command), std::move(window), std::move(args)}, answer, nullptr);
    return value_of(answer->wait());
  }
};

}  // namespace

TEST_F(RouterTest, PermissionThenFrameworkOrApplication) {
  make();
  // Answers with the calling window's label, which shows which window the command ran for.
  application = [](fw::Invocation&& inv) {
    if (inv.command != "app_cmd" && inv.command != "main_cmd") return false;
    inv.resolver->respond(fw::ok(inv.window));
    return true;
  };
  struct Case {
    const char* name;
    std::string command, window;
    json answer;
  };
  // Framework commands such as plugin:app|version are answered without reaching the application. A
  // plugin command whose plugin was not added is not found, even though allowed() accepts it for
  // main.
  const Case cases[] = {
      {"application command", "app_cmd", "menubar", {{"ok", "menubar"}}},
      {"refused for the window", "main_cmd", "menubar", {{"err", "Command main_cmd not allowed by ACL"}}},
      {"no window may call it", "Main_cmd", "main", {{"err", "Command Main_cmd not found"}}},
      {"unknown window", "app_cmd", "", {{"err", "Command app_cmd not allowed by ACL"}}},
      {"framework command", "plugin:app|version", "main", {{"ok", "0.1.1"}}},
      {"plugin not added", "plugin:store|keys", "main", {{"err", "Command plugin:store|keys not found"}}},
      {"framework refused for the window", "plugin:app|name", "menubar",
       {{"err", "Command plugin:app|name not allowed by ACL"}}},
      {"allowed, but the application has no such command", "quick", "main", {{"err", "Command quick not found"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(c.command, json::object(), c.window), c.answer);
  }
}

TEST_F(RouterTest, AThrowingCommandIsAnsweredAndTheWorkerLivesOn) {
  make();
  // Every call to "throws" raises, and the router must turn each exception into an error answer.
  application = [](fw::Invocation&& inv) -> bool {
    if (inv.command == "throws") throw std::runtime_error("broken table");
    inv.resolver->respond(fw::ok("fine"));
    return true;
  };
  // Twenty throws in a row, then a normal command still gets its answer, so the worker survives
  // repeated exceptions.
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(call("throws"), (json{{"err", "the command failed unexpectedly: broken table"}}));
  EXPECT_EQ(call("quick"), (json{{"ok", "fine"}}));
}

TEST_F(RouterTest, EventsAndWindowCommands) {
  make();
  auto a = call("plugin:event|listen", {{"event", "x"}});
  auto b = call("plugin:event|listen", {{"event", "x"}});
  // Two listens on the same event return different answers.
  EXPECT_NE(a, b);
  EXPECT_EQ(call("plugin:event|listen"), (json{{"err", "invalid args `event` for command `plugin:event|listen`: "
                                                        "missing or not a string"}}));
  recorder.clear();
  // Emit goes to the host, which records the event name and the payload as dumped JSON.
  call("plugin:event|emit", {{"event", "e"}, {"payload", {1, 2}}});
  EXPECT_EQ(recorder.calls(), (std::vector<std::string>{"emit e [1,2]"}));
  EXPECT_EQ(call("plugin:window|close"), (json{{"err", "window not found"}})) << "a host without windows";
}

// Each window and dialog command hands the host its own operation (the expected pairs are written out here,
// apart from the command table); a dialog command of a plugin not added is no command.
TEST_F(RouterTest, WindowAndDialogCommandsHandTheHostTheirOperation) {
  using fw::DialogOp, fw::WindowOp;
  const std::pair<const char*, WindowOp> window_ops[] = {
      {"plugin:window|is_visible", WindowOp::is_visible},
      {"plugin:window|is_maximized", WindowOp::is_maximized},
      {"plugin:window|is_focused", WindowOp::is_focused},
      {"plugin:window|inner_size", WindowOp::inner_size},
      {"plugin:window|scale_factor", WindowOp::scale_factor},
      {"plugin:window|internal_toggle_maximize", WindowOp::internal_toggle_maximize},
      {"plugin:window|close", WindowOp::close},
      {"plugin:window|minimize", WindowOp::minimize},
      {"plugin:window|start_dragging", WindowOp::start_dragging},
      {"plugin:window|toggle_maximize", WindowOp::toggle_maximize},
  };
  const std::pair<const char*, DialogOp> dialog_ops[] = {
      {"plugin:dialog|save", DialogOp::save},
      {"plugin:dialog|open", DialogOp::open},
      {"plugin:dialog|message", DialogOp::message},
  };
  // The router is rebuilt for each setting. window_command and dialog are then replaced with stubs
  // that echo the op number and their input, so the answer shows which op the router passed.
  for (bool dialog_added : {true, false}) {
    make({.dialog = dialog_added});
    router->host.window_command = [](WindowOp op, std::string_view window) -> std::expected<json, std::string> {
      return json{{"op", static_cast<int>(op)}, {"window", window}};
    };
    router->host.dialog = [](DialogOp op, const json& args) { return json{{"op", static_cast<int>(op)}, {"args", args}}; };
    for (const auto& [command, op] : window_ops) {
      SCOPED_TRACE(command);
      // Window commands answer the same whether or not the dialog plugin is added.
      EXPECT_EQ(call(command), (json{{"ok", {{"op", static_cast<int>(op)}, {"window", "main"}}}}));
    }
    for (const auto& [command, op] : dialog_ops) {
      SCOPED_TRACE(command);
      const json args = {{"title", "T"}};
      const json answer = dialog_added ? json{{"ok", {{"op", static_cast<int>(op)}, {"args", args}}}}
                                       : json{{"err", std::string("Command ") + command + " not found"}};
      EXPECT_EQ(call(command, args), answer);
    }
  }
}

TEST_F(RouterTest, StorePersistsInTheDataFolder) {
  make({.store = true});
  // set answers null, get of a missing key answers null, and delete answers whether the key was
  // there.
  EXPECT_EQ(call("plugin:store|set", {{"key", "theme"}, {"value", {{"mode", "dark"}}}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(call("plugin:store|set", {{"key", "n"}, {"value", 1}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(call("plugin:store|get", {{"key", "theme"}}), (json{{"ok", {{"mode", "dark"}}}}));
  EXPECT_EQ(call("plugin:store|get", {{"key", "absent"}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(call("plugin:store|delete", {{"key", "n"}}), (json{{"ok", true}}));
  EXPECT_EQ(call("plugin:store|delete", {{"key", "n"}}), (json{{"ok", false}}));
  EXPECT_EQ(call("plugin:store|keys"), (json{{"ok", {"theme"}}}));

  // A second store read from store.json in the data folder sees what the router wrote.
  fw::KvStore again{dir / "store.json"};
  ASSERT_TRUE(fw::store_load(again));
  EXPECT_EQ(fw::store_get(again, "theme"), json({{"mode", "dark"}}));

  // An unparsable file makes store_load fail and leaves the store empty.
  std::ofstream(dir / "store.json") << "not json";
  fw::KvStore broken{dir / "store.json"};
  EXPECT_FALSE(fw::store_load(broken));
  EXPECT_TRUE(fw::store_keys(broken).empty());

  // Without a data folder the store says why.
  recorder.data_dir.reset();
  // With data_dir cleared, the store commands report the unknown path instead of storing.
  make({.store = true});
  EXPECT_EQ(call("plugin:store|keys"), (json{{"err", "the store is not available: unknown path"}}));
}

TEST_F(RouterTest, OpenerScope) {
  make({.opener = true});
  struct Case {
    std::string url;
    bool opened;
  };
  // Only https, mailto and tel are opened, with the scheme in any case. Other schemes, white space
  // anywhere and an empty host are refused.
  for (const auto& c : std::vector<Case>{{"https://example.com", true}, {"MAILTO:a@b.c", true}, {"tel:+1", true},
                                         {"file:///etc/passwd", false}, {"javascript:alert(1)", false},
                                         {"corvanelle://x", false}, {"https://a.b/ x", false}, {" https://a.b", false},
                                         {"https://", false}}) {
    SCOPED_TRACE(c.url);
    recorder.clear();
    auto r = call("plugin:opener|open_url", {{"url", c.url}});
    EXPECT_EQ(r.contains("ok"), c.opened) << r;
    // An opened URL makes exactly one host call; a refused one makes none.
    EXPECT_EQ(recorder.calls().size(), c.opened ? 1u : 0u);
  }
}
