// The application builder that start-up fills in its own order, then `build()` and `run()`.
// Implemented by the GTK backend (src/fw/gtk); this header holds no GTK type.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fw/invocation.hpp"
#include "fw/platform.hpp"

namespace corvanelle::fw {

// One request to a custom URI scheme and its whole answer.
struct SchemeRequest {
  std::string method;
  std::string uri;
  std::vector<std::pair<std::string, std::string>> headers;
};
struct SchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in order; "Content-Type" sets the type
  std::string body;
};
using SchemeHandler = std::function<SchemeResponse(const SchemeRequest&)>;

struct UserScript {
  std::string source;
  bool all_frames = true;  // false: the top frame only
};

enum class WindowEventKind { close_requested, focused, unfocused };
struct WindowEvent {
  std::string label;
  WindowEventKind kind;
  bool prevent_close = false;  // set by a hook on close_requested
};

enum class RunEventKind { ready, reopen, exit_requested };

struct UpdaterSettings {
  std::string endpoint;  // the manifest URL
  std::string pubkey;    // minisign public key, standard Base64
  // Answers `plugin:updater|check` (off the main thread); unset: the check fails with a message.
  std::function<CommandResult(const UpdaterSettings&)> check;
};

struct LogSettings {
  std::filesystem::path dir;  // empty: data_dir()/logs
};

// Permission table and app-origin assets; the builder uses the built-in configuration unless told otherwise.
struct ServedPage {
  std::string body;
  std::string media_type;
  std::optional<std::string> csp;
};
struct FrameworkTables {
  std::function<bool(std::string_view command, std::string_view window)> allowed;
  std::function<std::optional<ServedPage>(std::string_view path)> serve;
  WindowSettings main_window;
};

class AppBuilder {
 public:
  AppBuilder(int argc, char** argv);
  ~AppBuilder();
  AppBuilder(const AppBuilder&) = delete;
  AppBuilder& operator=(const AppBuilder&) = delete;

  // Tables (permissions, assets, main window); start-up passes the built-in configuration's.
  AppBuilder& tables(FrameworkTables tables);
  // A custom URI scheme; the handler runs on the main thread and must answer at once.
  AppBuilder& register_uri_scheme(std::string scheme, SchemeHandler handler);

  // Plugins: each enables its "plugin:<name>|..." commands.
  AppBuilder& plugin_single_instance(std::function<void(std::vector<std::string> argv, std::string cwd)> callback);
  AppBuilder& plugin_process();
  AppBuilder& plugin_store();
  AppBuilder& plugin_opener();
  AppBuilder& plugin_notification();
  AppBuilder& plugin_deep_link(std::string scheme);
  AppBuilder& plugin_dialog();
  AppBuilder& plugin_updater(UpdaterSettings settings);

  // Called once inside build(), on the main thread, after the main window exists.
  AppBuilder& setup(std::function<std::expected<void, std::string>()> setup);
  // The application's commands. Called off the main thread; false: not an application command.
  AppBuilder& invoke_handler(std::function<bool(Invocation&&)> handler);
  // Runs at document start after the framework's own scripts.
  AppBuilder& user_script(UserScript script);
  AppBuilder& on_window_event(std::function<void(WindowEvent&)> hook);

  // Registers the single instance (a second launch hands its argv to the first and exits here), creates the
  // main window and calls setup. An error text when anything fails.
  std::expected<void, std::string> build();
  // The event loop; never returns.
  [[noreturn]] void run(std::function<void(RunEventKind)> on_run_event);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// The logging facility: stdout plus "Corvanelle.log" and "corvanelle.log" (2,000,000 bytes each, rotated) in
// the directory, level warn. Implemented in the GTK-free core.
std::expected<void, std::string> init_logging(const std::filesystem::path& dir);

}  // namespace corvanelle::fw
