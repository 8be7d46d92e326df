// Commands that present or hide windows, open links outside the application and manage MCP app pages.
#include "app/args.hpp"
#include "app/handlers.hpp"
#include "artifact/artifact.hpp"
#include "external/external.hpp"
#include "menubar_window/menubar_window.hpp"
#include "window_present/window_present.hpp"

namespace corvanelle::app::handlers {

// Synchronous; hides the menu-bar window through the menubar module with the state's shared
// record.
Inline hide_menubar_window(AppState& st, const fw::Invocation&) {
  menubar_window::hide_menubar_window(st.host, st.menubar);
  return fw::ok();
}

// A coroutine only to fit the task signature; it awaits nothing before replying.
Task present_main_window(AppState& st, fw::Invocation&) {
  window_present::bring_main_window_forward(st.host);
  co_return fw::ok();
}

// The URL goes to the external module with the host's open_uri as the launcher; any failure it
// reports becomes the reply.
Task open_external(AppState& st, fw::Invocation& inv) {
  auto args = read_args<std::string>(inv, "url");
  if (!args) co_return fw::fail(args.error());
  auto& [url] = *args;
  co_return to_result(co_await external::open_external_url(std::move(url), st.host.open_uri));
}

// Validation and storage happen in register_mcp_app; its error text becomes the failed reply.
Inline mcp_app_register(AppState& st, const fw::Invocation& inv) {
  auto args = read_args<std::string, std::string, std::string>(inv, "id", "html", "csp");
  if (!args) return fw::fail(args.error());
  auto& [id, html, csp] = *args;
  return to_result(artifact::register_mcp_app(st.mcp_apps, std::move(id), std::move(html), std::move(csp)));
}

// Releasing an unknown id is not an error.
Inline mcp_app_release(AppState& st, const fw::Invocation& inv) {
  auto args = read_args<std::string>(inv, "id");
  if (!args) return fw::fail(args.error());
  artifact::release_mcp_app(st.mcp_apps, std::get<0>(*args));
  return fw::ok();
}

}  // namespace corvanelle::app::handlers
