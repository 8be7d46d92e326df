// A small program on the framework with a stub command handler, for the end-to-end tests. It prints one
// line per event on stdout ("INVOKE <window> <command>", "REPORT <name> <json>", "SECOND <argv>") and takes
// commands on stdin ("do <what>": an "e2e:do" event to the pages; "snapshot <file>": a PNG of the screen;
// "visible <label>"; "quit").
#include <gtk/gtk.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "artifact/artifact.hpp"
#include "config/assets.hpp"
#include "config/permissions.hpp"
#include "fw/app.hpp"
#include "menubar_window/menubar_window.hpp"
#include "window_present/window_present.hpp"

namespace corvanelle::config {
const AssetTable& e2e_assets();
}

using namespace corvanelle;

namespace {
std::mutex out_mutex;
void say(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

artifact::McpAppRegistry registry;
menubar_window::MenubarState menubar_state;
window_present::MouseNavigationState mouse_state;

const char* probe_html = R"HTML(<!doctype html><html><body><script>
(async function () {
  var r = {};
  r.api = typeof window.__CORVANELLE__ !== "undefined" || typeof window.__CORVANELLE_INTERNALS__ !== "undefined";
  r.handlers = !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.corvanelle);
  try {
    var proto = window.webkit && Object.getPrototypeOf(window.webkit);
    var d = proto && Object.getOwnPropertyDescriptor(proto, "messageHandlers");
    var viaGetter = d && d.get ? d.get.call(window.webkit) : null;
    r.protoGetter = !!(viaGetter && viaGetter.corvanelle);
  } catch (e) { r.protoGetter = false; }
  try {
    var res = await fetch("ipc://localhost/artifact_probe", { method: "POST", headers: { "Content-Type": "application/json", "x-corvanelle-key": "00000000000000000000000000000000" }, body: "{}" });
    r.corsFetch = res.status;
  } catch (e) { r.corsFetch = "blocked"; }
  try {
    await fetch("ipc://localhost/artifact_probe", { method: "POST", mode: "no-cors", body: "{}" });
    r.noCorsFetch = "sent";
  } catch (e) { r.noCorsFetch = "blocked"; }
  parent.postMessage({ probe: r }, "*");
})();
</script></body></html>)HTML";

bool handle(fw::Invocation&& inv) {
  say("INVOKE " + inv.window + " " + inv.command);
  auto args = std::holds_alternative<nlohmann::json>(inv.payload) ? std::get<nlohmann::json>(inv.payload) : nlohmann::json();
  const auto& c = inv.command;
  if (c == "report") {
    say("REPORT " + args.value("name", "") + " " + args["value"].dump());
  } else if (c == "echo") {
    inv.resolver->respond(fw::ok(args));
    return true;
  } else if (c == "stream") {
    auto ch = inv.open_channel(args["onFrame"]);
    if (!ch) {
      inv.resolver->respond(fw::fail("no channel"));
      return true;
    }
    for (int i = 0; i < args.value("count", 0); ++i) ch->send({{"n", i}});
  } else if (c == "bytes") {
    auto& raw = std::get<fw::RawBody>(inv.payload);
    say("RAWHEADER " + (raw.headers.contains("x-corvanelle-upload") ? raw.headers.at("x-corvanelle-upload") : ""));
    inv.resolver->respond(fw::CommandResult(fw::RawBytes{raw.bytes, "application/octet-stream"}));
    return true;
  } else if (c == "emit_ping") {
    fw::emit("ping", "hello");
  } else if (c == "gateway_request") {
    inv.resolver->respond(fw::ok("gw-ok"));
    return true;
  } else if (c == "present_main_window") {
    window_present::bring_main_window_forward();
  } else if (c == "hide_menubar_window") {
    menubar_window::hide_menubar_window(&menubar_state);
  } else {
    return false;
  }
  inv.resolver->respond(fw::ok());
  return true;
}

gboolean snapshot(gpointer data) {
  auto* file = static_cast<std::string*>(data);
  auto* root = gdk_get_default_root_window();
  auto* pixbuf = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  bool saved = pixbuf && gdk_pixbuf_save(pixbuf, file->c_str(), "png", nullptr, nullptr);
  if (pixbuf) g_object_unref(pixbuf);
  say(std::string("SNAPSHOT ") + (saved ? "ok" : "failed"));
  delete file;
  return G_SOURCE_REMOVE;
}

void read_stdin() {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.rfind("do ", 0) == 0) fw::emit("e2e:do", line.substr(3));
    if (line.rfind("snapshot ", 0) == 0) g_idle_add(snapshot, new std::string(line.substr(9)));
    if (line.rfind("visible ", 0) == 0)
      say("VISIBLE " + line.substr(8) + " " + (fw::window_is_visible(line.substr(8)).value_or(false) ? "1" : "0"));
    if (line == "quit") fw::app_exit(0);
  }
}
}  // namespace

int main(int argc, char** argv) {
  fw::AppBuilder builder(argc, argv);
  fw::FrameworkTables tables;
  tables.allowed = [](std::string_view c, std::string_view w) {
    // The application's real table, plus the fixture's own commands for both windows.
    static const std::string_view extra[] = {"report", "echo", "stream", "bytes", "emit_ping"};
    for (auto e : extra)
      if (c == e) return true;
    return config::command_allowed(c, w);
  };
  tables.serve = [](std::string_view path) -> std::optional<fw::ServedPage> {
    auto a = config::serve_app_path(config::e2e_assets(), path);
    if (a.status != 200) return std::nullopt;
    return fw::ServedPage{std::move(a.body), std::move(a.media_type), std::move(a.csp)};
  };
  tables.main_window = {"main", "index.html", "Corvanelle E2E", 900, 640, 720, 480, true, true};
  builder.tables(std::move(tables));
  builder.register_uri_scheme(std::string(artifact::artifact_scheme), [](const fw::SchemeRequest& r) {
    auto a = artifact::serve_artifact({r.method, r.uri}, &registry);
    return fw::SchemeResponse{a.status, std::move(a.headers), std::move(a.body)};
  });
  builder.plugin_single_instance([](std::vector<std::string> args, std::string cwd) {
    nlohmann::json j = args;
    say("SECOND " + j.dump());
    window_present::single_instance_callback(args, cwd);
  });
  builder.plugin_process().plugin_store().plugin_opener().plugin_notification().plugin_deep_link("corvanelle").plugin_dialog();
  builder.setup([]() -> std::expected<void, std::string> {
    if (auto r = fw::window_create(menubar_window::menubar_window_settings()); !r) return r;
    fw::set_mouse_monitor([](const fw::MouseButtonEvent& e) { return window_present::on_mouse_navigation(mouse_state, e); });
    return {};
  });
  builder.invoke_handler(handle);
  builder.user_script({artifact::ipc_guard_script(artifact::app_origins()), true});
  builder.on_window_event(window_present::on_main_window_event);
  builder.on_window_event([](fw::WindowEvent& e) { menubar_window::on_menubar_window_event(menubar_state, e); });
  (void)artifact::register_mcp_app(registry, "0123456789abcdef0123456789abcdef", probe_html,
                                   "default-src 'none'; script-src 'unsafe-inline'; connect-src ipc: corvanelle-app:");
  if (auto built = builder.build(); !built) {
    say("BUILD FAILED " + built.error());
    return 1;
  }
  say("BUILT");
  std::thread(read_stdin).detach();
  builder.run([](fw::RunEventKind) {});
}
