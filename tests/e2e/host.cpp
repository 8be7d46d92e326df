// A program on the framework for the end-to-end tests: the application's own state and dispatcher behind a
// few stub commands of the fixture page, with the HTTP test seams given on the command line (--ca-file FILE,
// --resolve HOST:PORT:ADDR) so that its streams reach the test's fake service. It prints one line per event
// on stdout ("INVOKE <window> <command>", "REPORT <name> <json>", "SECOND <argv>") and takes commands on
// stdin ("do <what>": an "e2e:do" event to the pages; "snapshot <file>": a PNG of the screen;
// "visible <label>"; "quit").
#include <gtk/gtk.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "app/dispatcher.hpp"
#include "app/startup.hpp"
#include "artifact/artifact.hpp"
#include "config/assets.hpp"
#include "corvanelle/build_settings.hpp"
#include "fw/app.hpp"
#include "menubar_window/menubar_window.hpp"
#include "support/resolve_option.hpp"
#include "window_present/window_present.hpp"

namespace corvanelle::config {
// Declared here rather than through a header; the serve table in main answers every page request
// of both windows from this asset table through config::serve_app_path.
const AssetTable& e2e_assets();
}

using namespace corvanelle;

namespace {
std::mutex out_mutex;
// Serialises output: handle, snapshot and the detached stdin thread all print, and the test's
// reader splits stdout on newlines, so each line is written whole under the lock and flushed at
// once.
void say(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Set once in main, before the builder is built; the command handler, the scheme handler, the
// plugin callbacks and the stdin thread all reach the application state through it.
app::AppState* state = nullptr;

// The fixture page's own commands, callable from both windows.
constexpr std::string_view fixture_commands[] = {"report", "echo", "stream", "bytes", "emit_ping", "e2e_service"};
// Linear match against the six fixture names; routing uses it to let these commands through in
// either window, ahead of the application's own permission and known-command checks.
bool fixture_command(std::string_view c) {
  for (auto f : fixture_commands)
    if (c == f) return true;
  return false;
}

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

// Logs every invocation as INVOKE before routing, so the test can prove a command never got here.
// Stubs that reply with data return early; those that fall out of the chain get the one plain ok
// at the end, so each invocation is answered once. Anything else goes to the application's
// dispatcher.
bool handle(fw::Invocation&& inv) {
  say("INVOKE " + inv.window + " " + inv.command);
  // A raw-body payload leaves args as null JSON; only the bytes branch reads the raw body.
  auto args = std::holds_alternative<nlohmann::json>(inv.payload) ? std::get<nlohmann::json>(inv.payload) : nlohmann::json();
  const auto& c = inv.command;
  if (c == "report") {
    // The name and value go to stdout for Host::report to parse, e.g. name "echo" with value
    // {"x":1} prints REPORT echo {"x":1}.
    say("REPORT " + args.value("name", "") + " " + args["value"].dump());
  } else if (c == "echo") {
    inv.resolver->respond(fw::ok(args));
    return true;
  } else if (c == "stream") {
    auto ch = inv.open_channel(args["onFrame"]);
    // A null channel means the page's onFrame could not be opened, so the command fails instead of
    // sending frames.
    if (!ch) {
      inv.resolver->respond(fw::fail("no channel"));
      return true;
    }
    // Frames are numbered 0 to count-1, so count 50 gives the 0..49 sequence the test expects; a
    // missing count sends none. The ok reply follows the last frame.
    for (int i = 0; i < args.value("count", 0); ++i) ch->send({{"n", i}});
  } else if (c == "bytes") {
    auto& raw = std::get<fw::RawBody>(inv.payload);
    // An absent upload header prints an empty value after RAWHEADER.
    say("RAWHEADER " + (raw.headers.contains("x-corvanelle-upload") ? raw.headers.at("x-corvanelle-upload") : ""));
    inv.resolver->respond(fw::CommandResult(fw::RawBytes{raw.bytes, "application/octet-stream"}));
    return true;
  } else if (c == "emit_ping") {
    // The event goes to the pages while the command itself still gets the plain ok below.
    fw::emit(state->host, "ping", "hello");
  } else if (c == "gateway_request") {
    inv.resolver->respond(fw::ok("gw-ok"));
    return true;
  } else if (c == "e2e_service") {
    // The service origins that the test's fake service stands in for (through --resolve).
    inv.resolver->respond(fw::ok({{"authUrl", "https://" + std::string(build::dev_auth_host)},
                                  {"apiUrl", "https://" + std::string(build::dev_api_host)}}));
    return true;
  } else {
    // The dispatcher's return value becomes the router's.
    return app::invoke_handler(*state, std::move(inv));
  }
  inv.resolver->respond(fw::ok());
  return true;
}

// Runs on the GTK main loop through g_idle_add, since the stdin thread does not touch GDK; it owns
// the heap string and frees it, and G_SOURCE_REMOVE makes it run once.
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

// Reads until stdin closes; each prefix is tested in turn on every line. A snapshot is deferred to
// the main loop, while do, visible and quit call the host from this thread.
void read_stdin() {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.rfind("do ", 0) == 0) fw::emit(state->host, "e2e:do", line.substr(3));
    if (line.rfind("snapshot ", 0) == 0) g_idle_add(snapshot, new std::string(line.substr(9)));
    if (line.rfind("visible ", 0) == 0)
      say("VISIBLE " + line.substr(8) + " " + (state->host.window_is_visible(line.substr(8)).value_or(false) ? "1" : "0"));
    // Host::stop sends this and kills the process if it has not ended within about five seconds.
    if (line == "quit") state->host.exit(0);
  }
}
}  // namespace

// The two HTTP options are consumed with their value; a trailing --ca-file or --resolve without
// one, and every other argument, goes to GTK.
int main(int argc, char** argv) {
  app::StateOptions options;
  std::vector<char*> gtk_args{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--ca-file" && i + 1 < argc) {
      options.http.ca_file = argv[++i];
    } else if (a == "--resolve" && i + 1 < argc) {
      // An entry that parse_resolve rejects is dropped; a repeated host keeps the last one given.
      if (auto entry = test::parse_resolve(argv[++i])) options.http.resolve[entry->first] = entry->second;
    } else {
      gtk_args.push_back(argv[i]);
    }
  }
  gtk_args.push_back(nullptr);
  // The count excludes the terminating null pushed just above.
  fw::AppBuilder builder(static_cast<int>(gtk_args.size()) - 1, gtk_args.data());
  auto created = app::create_app_state(builder.host(), std::move(options));
  // Fails before any window exists, so the test sees STATE FAILED instead of BUILT.
  if (!created) {
    say("STATE FAILED " + created.error());
    return 1;
  }
  state = created->get();

  fw::FrameworkTables tables;
  tables.serve = [](std::string_view path) -> std::optional<fw::ServedPage> {
    auto a = config::serve_app_path(config::e2e_assets(), path);
    // Any status other than 200 from the asset table becomes a missing page.
    if (a.status != 200) return std::nullopt;
    return fw::ServedPage{std::move(a.body), std::move(a.media_type), std::move(a.csp)};
  };
  tables.main_window = {"main", "index.html", "Corvanelle E2E", 900, 640, 720, 480, true, true};
  builder.tables(std::move(tables));
  builder.register_uri_scheme(std::string(artifact::artifact_scheme), [](const fw::SchemeRequest& r) {
    // Serves from state->mcp_apps, where the probe page is registered below.
    auto a = artifact::serve_artifact({r.method, r.uri}, &state->mcp_apps);
    return fw::SchemeResponse{a.status, std::move(a.headers), std::move(a.body)};
  });
  // Runs in the first instance when a later launch hands over; the arguments are printed as a JSON
  // array before the main window is presented.
  builder.plugin_single_instance([](std::vector<std::string> args, std::string cwd) {
    nlohmann::json j = args;
    say("SECOND " + j.dump());
    window_present::single_instance_callback(state->host, args, cwd);
  });
  builder.plugin_deep_link("corvanelle");
  builder.setup([&builder]() -> std::expected<void, std::string> {
    // A failure to create the menu-bar window is returned and aborts the build with that error.
    if (auto r = state->host.window_create(menubar_window::menubar_window_settings()); !r) return r;
    builder.on_mouse_button([](const fw::MouseButtonEvent& e) {
      return window_present::on_mouse_navigation(state->host, state->mouse_navigation, e);
    });
    return {};
  });
  // The application's routing: its permission table with the fixture's commands added, its plugins, and the
  // fixture's stubs in front of its dispatcher.
  auto routing = app::router_config(*state);
  // Fixture commands skip the per-window check; any other command passes only where
  // app::command_allowed allows it for that window.
  routing.allowed = [](std::string_view c, std::string_view w) { return fixture_command(c) || app::command_allowed(c, w); };
  routing.known = [](std::string_view c) { return fixture_command(c) || app::command_known(c); };
  routing.application = handle;
  builder.router(std::move(routing));
  builder.user_script({artifact::ipc_guard_script(artifact::app_origins()), true});
  builder.on_window_event([](fw::WindowEvent& e) { window_present::on_main_window_event(state->host, e); });
  builder.on_window_event(
      [](fw::WindowEvent& e) { menubar_window::on_menubar_window_event(state->host, state->menubar, e); });
  (void)artifact::register_mcp_app(state->mcp_apps, "0123456789abcdef0123456789abcdef", probe_html,
                                   "default-src 'none'; script-src 'unsafe-inline'; connect-src ipc: corvanelle-app:");
  // Build errors end the process with 1; the test waits for BUILT.
  if (auto built = builder.build(); !built) {
    say("BUILD FAILED " + built.error());
    return 1;
  }
  say("BUILT");
  // The stdin reader starts only after BUILT is printed, so the test's commands never reach an
  // unbuilt host; it is detached and never joined.
  std::thread(read_stdin).detach();
  // Blocks in the main loop; run events are ignored.
  builder.run([](fw::RunEventKind) {});
}
