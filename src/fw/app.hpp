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

#include "fw/host.hpp"
#include "fw/invocation.hpp"
#include "fw/router.hpp"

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

// The app origin's pages and the main window; the builder uses the built-in configuration unless told otherwise.
struct ServedPage {
  std::string body;
  std::string media_type;
  std::optional<std::string> csp;
};
struct FrameworkTables {
  std::function<std::optional<ServedPage>(std::string_view path)> serve;
  WindowSettings main_window;
};

class AppBuilder {
 public:
  AppBuilder(int argc, char** argv);
  ~AppBuilder();
  AppBuilder(const AppBuilder&) = delete;
  AppBuilder& operator=(const AppBuilder&) = delete;

  // The platform as the application reaches it, for the life of the process. Its window functions act once
  // build() has made the windows.
  const Host& host() const;

  // Pages and main window; start-up passes the built-in configuration's.
  AppBuilder& tables(FrameworkTables tables);
  // A custom URI scheme; the handler runs on the main thread and must answer at once.
  AppBuilder& register_uri_scheme(std::string scheme, SchemeHandler handler);

  // A second launch hands its arguments to the running instance (through its D-Bus unique name) and ends.
  AppBuilder& plugin_single_instance(std::function<void(std::vector<std::string> argv, std::string cwd)> callback);
  // Links of this scheme on the command line (of this launch or a later one) reach `plugin:deep-link|...`.
  AppBuilder& plugin_deep_link(std::string scheme);

  // Called once inside build(), on the main thread, after the main window exists.
  AppBuilder& setup(std::function<std::expected<void, std::string>()> setup);
  // How the pages' calls are routed: permission table, plugins, the application's commands.
  AppBuilder& router(RouterConfig config);
  // Runs at document start after the framework's own scripts.
  AppBuilder& user_script(UserScript script);
  AppBuilder& on_window_event(std::function<void(WindowEvent&)> hook);
  // The mouse monitor: sees mouse buttons over every window before the page does; true swallows the event.
  AppBuilder& on_mouse_button(std::function<bool(const MouseButtonEvent&)> monitor);

  // Registers the single instance (a second launch hands its argv to the first and exits here), creates the
  // main window and calls setup. An error text when anything fails.
  [[nodiscard]] std::expected<void, std::string> build();
  // The event loop; never returns.
  [[noreturn]] void run(std::function<void(RunEventKind)> on_run_event);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace corvanelle::fw
