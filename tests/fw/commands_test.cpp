/*
 * Tests framework_command, which answers built-in plugin commands for a window from a
 * FrameworkHost. The fixture gives the host a key-value store file in a per-test temp folder, plus
 * emit, window_op and open_url callbacks that append to log. Each test can then check which host
 * actions a command caused and in what order. run gives nullopt when the command is not the
 * framework's, otherwise a CommandResult that may itself hold an error. value unwraps a successful
 * JSON answer or gives "<failed>". Flags such as store and opener are switched on per test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fw/commands.hpp"

namespace fw = corvanelle::fw;

namespace {
struct CommandsTest : ::testing::Test {
  // The pid and test name keep separate runs and separate tests from sharing a store file.
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("fw-commands-" + std::to_string(::getpid()) + "-" +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  // The store file lives inside dir, which SetUp empties before each test.
  fw::KvStore kv{dir / "store.json"};
  fw::FrameworkHost host;
  std::vector<std::string> log;

  void SetUp() override {
    std::filesystem::remove_all(dir);
    // host.kv points into this fixture, so the fixture must outlive every call made with host.
    host.kv = &kv;
    host.emit = [this](std::string_view e, const nlohmann::json& p) { log.push_back("emit " + std::string(e) + " " + p.dump()); };
    host.window_op = [this](std::string_view op, std::string_view w) {
      log.push_back(std::string(op) + " " + std::string(w));
      // Every window operation reports success.
      return fw::ok(true);
    };
    host.open_url = [this](std::string_view u) -> std::expected<void, std::string> {
      log.push_back("open " + std::string(u));
      return {};
    };
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // The JSON value of a successful framework command.
  nlohmann::json value(std::string_view cmd, nlohmann::json args = nlohmann::json::object()) {
    auto r = run(cmd, std::move(args));
    // Both a non-framework command and a failed one give "<failed>", a value no test expects as a
    // real answer.
    if (!r || !*r) return "<failed>";
    return std::get<nlohmann::json>(**r);
  }
  std::optional<fw::CommandResult> run(std::string_view cmd, nlohmann::json args = nlohmann::json::object()) {
    // Every call comes from window "main", which is why close logs "close main".
    return fw::framework_command(cmd, "main", args, host);
  }
};
}  // namespace

TEST_F(CommandsTest, PluginsMustBeAdded) {
  // Without the plugin, its commands are not the framework's: the caller answers "not found".
  for (auto cmd : {"plugin:store|get", "plugin:opener|open_url", "plugin:dialog|save", "plugin:process|exit",
                   "plugin:updater|check", "plugin:deep-link|get_current", "plugin:notification|notify",
                   "plugin:window|fly", "plugin:nope|x", "host_os"}) {
    // With the store, opener and other plugin flags off, and for unknown plugins or commands, run
    // gives nullopt.
    EXPECT_FALSE(run(cmd, {{"key", "a"}, {"url", "https://x"}, {"title", "t"}})) << cmd;
  }
  // The event and window commands need no flag.
  EXPECT_TRUE(run("plugin:event|listen", {{"event", "x"}}));
  EXPECT_TRUE(run("plugin:window|is_visible"));
}

TEST_F(CommandsTest, EventsAndWindow) {
  auto a = run("plugin:event|listen", {{"event", "x"}});
  auto b = run("plugin:event|listen", {{"event", "x"}});
  ASSERT_TRUE(a && *a && b && *b);
  // Two listens on the same event get different answers.
  EXPECT_NE(std::get<nlohmann::json>(**a), std::get<nlohmann::json>(**b));
  // Without an event name the command is still the framework's, but its result is an error.
  EXPECT_FALSE(run("plugin:event|listen")->has_value()) << "event name is required";
  run("plugin:event|emit", {{"event", "e"}, {"payload", {1, 2}}});
  run("plugin:window|close");
  // emit passes the event and payload to host.emit, and close becomes window_op("close", "main"),
  // in call order.
  EXPECT_EQ(log, (std::vector<std::string>{"emit e [1,2]", "close main"}));
}

TEST_F(CommandsTest, StorePersists) {
  host.store = true;
  // set answers null, and get of an absent key also answers null.
  EXPECT_EQ(value("plugin:store|set", {{"key", "theme"}, {"value", {{"mode", "dark"}}}}), nullptr);
  EXPECT_EQ(value("plugin:store|set", {{"key", "n"}, {"value", 1}}), nullptr);
  EXPECT_EQ(value("plugin:store|get", {{"key", "theme"}}), nlohmann::json({{"mode", "dark"}}));
  EXPECT_EQ(value("plugin:store|get", {{"key", "absent"}}), nullptr);
  // delete answers whether the key existed: true, then false for the same key.
  EXPECT_EQ(value("plugin:store|delete", {{"key", "n"}}), true);
  EXPECT_EQ(value("plugin:store|delete", {{"key", "n"}}), false);
  // keys lists only the key that remains.
  EXPECT_EQ(value("plugin:store|keys"), nlohmann::json({"theme"}));

  // A fresh store on the same file sees the value, so set wrote it to disk.
  fw::KvStore again{kv.file};
  ASSERT_TRUE(fw::store_load(again));
  EXPECT_EQ(fw::store_get(again, "theme"), nlohmann::json({{"mode", "dark"}}));

  std::ofstream(kv.file) << "not json";
  fw::KvStore broken{kv.file};
  // A file that does not parse makes store_load fail and leaves the store empty.
  EXPECT_FALSE(fw::store_load(broken));
  EXPECT_TRUE(fw::store_keys(broken).empty());
}

TEST_F(CommandsTest, OpenerScope) {
  host.opener = true;
  struct Case { std::string url; bool opened; };
  // Only https, mailto and tel pass, with the scheme matched regardless of case. file, javascript,
  // the app's own scheme and a URL containing a space are refused.
  for (const auto& c : std::vector<Case>{{"https://example.com", true}, {"MAILTO:a@b.c", true}, {"tel:+1", true},
                                         {"file:///etc/passwd", false}, {"javascript:alert(1)", false},
                                         {"corvanelle://x", false}, {"https://a.b/ x", false}}) {
    SCOPED_TRACE(c.url);
    log.clear();
    auto r = run("plugin:opener|open_url", {{"url", c.url}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->has_value(), c.opened);
    // A refused URL gets an error answer and never reaches host.open_url.
    EXPECT_EQ(log.size(), c.opened ? 1u : 0u);
  }
}
