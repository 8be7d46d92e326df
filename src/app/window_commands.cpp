// Commands that present or hide windows, open links outside the application and manage MCP app pages.
#include "app/window_commands.hpp"

#include <mutex>

#include "app/args.hpp"
#include "app/handlers.hpp"
#include "artifact/artifact.hpp"
#include "runtime/runtime.hpp"

namespace corvanelle::app {
namespace {

std::mutex hooks_mutex;
WindowHooks installed_hooks;

WindowHooks hooks() {
  std::lock_guard lock(hooks_mutex);
  return installed_hooks;
}

fw::CommandResult hide_menubar_window(AppState&, const fw::Invocation&) {
  if (auto h = hooks(); h.hide_menubar_window) h.hide_menubar_window();
  return fw::ok();
}

boost::asio::awaitable<fw::CommandResult> present_main_window(AppState&, fw::Invocation&) {
  if (auto h = hooks(); h.present_main_window) h.present_main_window();
  co_return fw::ok();
}

boost::asio::awaitable<fw::CommandResult> open_external(AppState&, fw::Invocation& inv) {
  auto url = arg<std::string>(inv, "url");
  if (!url) co_return fw::fail(url.error());
  external::Launcher launch = hooks().launch;
  if (!launch) {
    launch = [](std::string_view) -> std::expected<void, std::string> {
      return std::unexpected("opening links is not available without a window");
    };
  }
  // The system launcher may block: keep it off the runtime's workers.
  auto open = [u = std::move(*url), launch = std::move(launch)] { return external::open_external_url(u, launch); };
  auto opened = co_await runtime::run_blocking(std::move(open));
  if (!opened) co_return fw::fail(opened.error());
  co_return fw::ok();
}

fw::CommandResult mcp_app_register(AppState& state, const fw::Invocation& inv) {
  auto id = arg<std::string>(inv, "id");
  if (!id) return fw::fail(id.error());
  auto html = arg<std::string>(inv, "html");
  if (!html) return fw::fail(html.error());
  auto csp = arg<std::string>(inv, "csp");
  if (!csp) return fw::fail(csp.error());
  auto registered = artifact::register_mcp_app(state.mcp_apps, std::move(*id), std::move(*html), std::move(*csp));
  if (!registered) return fw::fail(registered.error());
  return fw::ok();
}

fw::CommandResult mcp_app_release(AppState& state, const fw::Invocation& inv) {
  auto id = arg<std::string>(inv, "id");
  if (!id) return fw::fail(id.error());
  artifact::release_mcp_app(state.mcp_apps, *id);
  return fw::ok();
}

}  // namespace

void set_window_hooks(WindowHooks h) {
  std::lock_guard lock(hooks_mutex);
  installed_hooks = std::move(h);
}

void register_window_commands(HandlerTable& t) {
  set_handler(t, "hide_menubar_window", &hide_menubar_window);
  set_handler(t, "present_main_window", &present_main_window);
  set_handler(t, "open_external", &open_external);
  set_handler(t, "mcp_app_register", &mcp_app_register);
  set_handler(t, "mcp_app_release", &mcp_app_release);
}

}  // namespace corvanelle::app
