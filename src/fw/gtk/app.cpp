// The application builder and the event loop on GtkApplication (a D-Bus unique name gives the single
// instance: a second launch hands its arguments to the first and ends).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>

#include <spdlog/spdlog.h>

#include "config/app_config.hpp"
#include "config/assets.hpp"
#include "fw/gtk/backend.hpp"
#include "runtime/log.hpp"

namespace corvanelle::fw {

namespace gtk {

// One Backend per process, built on the first call.
Backend& backend() {
  static Backend b;
  return b;
}

// Compares against the id recorded by AppBuilder's constructor. Before that, the default id
// matches no thread, so this is false everywhere.
bool on_main_thread() { return std::this_thread::get_id() == backend().main_thread; }

namespace {
const runtime::Logger& log() {
  static const runtime::Logger logger = runtime::module_logger("app_lib::framework");
  return logger;
}
}  // namespace

namespace {
// Jobs waiting for the main thread. queue_mutex guards the deque.
std::mutex queue_mutex;
std::deque<std::function<void()>> queue;

// Runs jobs until the queue is empty, each outside the lock so a job may post more. It returns
// G_SOURCE_REMOVE on empty, so one scheduled drain covers a whole batch.
gboolean drain_queue(gpointer) {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(queue_mutex);
      if (queue.empty()) return G_SOURCE_REMOVE;
      job = std::move(queue.front());
      queue.pop_front();
    }
    job();
  }
}
}  // namespace

void post_to_main(std::function<void()> fn) {
  bool schedule;
  {
    std::lock_guard lock(queue_mutex);
    // Only a push into an empty queue schedules a drain. A non-empty queue already has a drain
    // pending or running, and that drain checks for emptiness under this same lock before it
    // stops, so it will see the new job.
    schedule = queue.empty();
    queue.push_back(std::move(fn));
  }
  // A null context means GLib's default main context. When called on the thread that owns that
  // context, GLib may run the drain at once.
  if (schedule) g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, drain_queue, nullptr, nullptr);
}

namespace {

// The built-in configuration's pages and main window.
FrameworkTables default_tables() {
  FrameworkTables t;
  // Any status other than 200 counts as no page.
  t.serve = [](std::string_view path) -> std::optional<ServedPage> {
    auto a = config::serve_app_path(path);
    if (a.status != 200) return std::nullopt;
    return ServedPage{std::move(a.body), std::move(a.media_type), std::move(a.csp)};
  };
  const auto& m = config::main_window;
  t.main_window.label = std::string(m.label);
  t.main_window.url = std::string(m.url);
  t.main_window.title = std::string(m.title);
  t.main_window.width = static_cast<int>(m.width);
  t.main_window.height = static_cast<int>(m.height);
  // Unset minimum sizes become 0.
  t.main_window.min_width = static_cast<int>(m.min_width.value_or(0));
  t.main_window.min_height = static_cast<int>(m.min_height.value_or(0));
  t.main_window.resizable = m.resizable;
  t.main_window.visible = m.visible;
  return t;
}

std::vector<std::string> links_in(const std::vector<std::string>& args, std::string_view scheme) {
  std::vector<std::string> links;
  // With no deep-link scheme configured, no argument counts as a link.
  if (scheme.empty()) return links;
  auto prefix = std::string(scheme) + ":";
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string lower;
    for (char c : args[i].substr(0, prefix.size())) lower.push_back(static_cast<char>(g_ascii_tolower(c)));
    if (lower == prefix) links.push_back(args[i]);
  }
  return links;
}

int on_command_line(GApplication*, GApplicationCommandLine* cmdline, gpointer) {
  auto& b = backend();
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  const gchar* cwd = g_application_command_line_get_cwd(cmdline);
  auto links = links_in(args, b.deep_link_scheme);
  if (!links.empty()) {
    {
      std::lock_guard lock(b.deep_link_mutex);
      // The newest links replace earlier ones for the deep_links getter.
      b.deep_links = links;
    }
    // The event is sent only for a launch forwarded from a second process. The first launch's own
    // links are only stored.
    if (g_application_command_line_get_is_remote(cmdline)) emit(b.host, "deep-link://new-url", links);
  }
  // The single-instance callback likewise runs only for forwarded launches. It receives that
  // launch's arguments and working directory.
  if (g_application_command_line_get_is_remote(cmdline) && b.single_instance)
    b.single_instance(std::move(args), cwd ? cwd : "");
  return 0;
}

// The platform's functions as the application reaches them.
Host gtk_host() {
  Host h;
  h.emit = [](std::string_view event, std::string payload) { emit_to_windows(event, std::move(payload)); };
  h.window_exists = [](std::string_view label) { return window_exists(label); };
  h.window_action = [](std::string_view label, WindowAction action) { return window_action(label, action); };
  h.window_is_visible = [](std::string_view label) { return window_is_visible(label); };
  h.window_set_position = [](std::string_view label, double x, double y) { return window_set_position(label, x, y); };
  h.window_scale_factor = [](std::string_view label) { return window_scale_factor(label); };
  // Window creation runs on the main thread, and the caller blocks until it finishes.
  h.window_create = [](const WindowSettings& settings) {
    return run_on_main([settings] { return create_window(settings); });
  };
  h.cursor_position = [] { return cursor_position(); };
  h.monitors = [] { return monitors(); };
  h.tray_create = [](TraySettings settings) { return tray_create(std::move(settings)); };
  h.activate = [] { app_activate(); };
  // Exit and restart are posted, so they run on the main thread after the jobs already queued.
  h.exit = [](int code) { post_to_main([code] { app_exit(code); }); };
  h.restart = [] { post_to_main([] { app_restart(); }); };
  h.open_uri = [](std::string_view uri) { return launch_uri(uri); };
  h.save_dialog = [](std::string_view name) { return dialog_save(name); };
  h.notify = [](std::string_view title, std::string_view body) { notify(title, body); };
  h.data_dir = [] { return default_data_dir(); };
  h.window_command = [](WindowOp op, std::string_view label) { return window_command(op, label); };
  h.dialog = [](DialogOp op, const nlohmann::json& args) { return dialog_command(op, args); };
  h.deep_links = [] {
    auto& b = backend();
    std::lock_guard lock(b.deep_link_mutex);
    // Null when no link has been received.
    return b.deep_links.empty() ? nlohmann::json() : nlohmann::json(b.deep_links);
  };
  return h;
}

}  // namespace

}  // namespace gtk

struct AppBuilder::State {};

// Must run on the main thread, because its id becomes main_thread. The key and host are set up
// here, so host() works before build().
AppBuilder::AppBuilder(int argc, char** argv) : state_(std::make_unique<State>()) {
  auto& b = gtk::backend();
  b.argc = argc;
  b.argv = argv;
  b.main_thread = std::this_thread::get_id();
  b.tables = gtk::default_tables();
  b.key = new_ipc_key();
  b.host = gtk::gtk_host();
}
AppBuilder::~AppBuilder() = default;

const Host& AppBuilder::host() const { return gtk::backend().host; }

// These setters only record values into the backend. build() reads them, so they belong before
// build().
AppBuilder& AppBuilder::tables(FrameworkTables tables) {
  gtk::backend().tables = std::move(tables);
  return *this;
}
AppBuilder& AppBuilder::register_uri_scheme(std::string scheme, SchemeHandler handler) {
  gtk::backend().schemes.emplace_back(std::move(scheme), std::move(handler));
  return *this;
}
AppBuilder& AppBuilder::plugin_single_instance(std::function<void(std::vector<std::string>, std::string)> cb) {
  gtk::backend().single_instance_enabled = true;
  gtk::backend().single_instance = std::move(cb);
  return *this;
}
AppBuilder& AppBuilder::plugin_deep_link(std::string scheme) {
  gtk::backend().deep_link_scheme = std::move(scheme);
  return *this;
}
AppBuilder& AppBuilder::setup(std::function<std::expected<void, std::string>()> setup) {
  gtk::backend().setup = std::move(setup);
  return *this;
}
AppBuilder& AppBuilder::router(RouterConfig config) {
  gtk::backend().router_config = std::move(config);
  return *this;
}
AppBuilder& AppBuilder::user_script(UserScript script) {
  gtk::backend().user_scripts.push_back(std::move(script));
  return *this;
}
AppBuilder& AppBuilder::on_window_event(std::function<void(WindowEvent&)> hook) {
  gtk::backend().window_hooks.push_back(std::move(hook));
  return *this;
}
AppBuilder& AppBuilder::on_mouse_button(std::function<bool(const MouseButtonEvent&)> monitor) {
  gtk::backend().mouse_monitor = std::move(monitor);
  return *this;
}

std::expected<void, std::string> AppBuilder::build() {
  auto& b = gtk::backend();
  // Without the single-instance plugin, NON_UNIQUE lets each launch run on its own. With it, the
  // application id is claimed as unique, and launches after the first are forwarded.
  auto flags = static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                              (b.single_instance_enabled ? 0 : G_APPLICATION_NON_UNIQUE));
  b.app = gtk_application_new(std::string(config::identifier).c_str(), flags);
  g_signal_connect(b.app, "command-line", G_CALLBACK(gtk::on_command_line), nullptr);
  GError* error = nullptr;
  // Registration decides whether this process is the primary instance or a remote one.
  if (!g_application_register(G_APPLICATION(b.app), nullptr, &error)) {
    std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    return std::unexpected("could not register the application: " + message);
  }
  if (g_application_get_is_remote(G_APPLICATION(b.app))) {
    // A second launch: the running instance gets our arguments; this process ends here.
    int status = g_application_run(G_APPLICATION(b.app), b.argc, b.argv);
    // _Exit does not flush stdio, so the flush comes first.
    std::fflush(nullptr);
    std::_Exit(status);
  }
  // Keeps the application running even while it has no window.
  g_application_hold(G_APPLICATION(b.app));

  // build moves router_config into the router here, and only here.
  b.router = std::make_unique<Router>(std::move(b.router_config), b.host);

  gtk::register_schemes(webkit_web_context_get_default());
  auto main = b.tables.main_window;
  // A main window without a label gets "main".
  if (main.label.empty()) main.label = "main";
  if (auto created = gtk::create_window(main); !created) return std::unexpected(created.error());
  // Setup runs once the main window exists, and its error fails the build.
  if (b.setup)
    if (auto done = b.setup(); !done) return std::unexpected(done.error());
  return {};
}

void AppBuilder::run(std::function<void(RunEventKind)> on_run_event) {
  auto& b = gtk::backend();
  b.on_run_event = std::move(on_run_event);
  // Posted before the loop starts, so ready is delivered once the loop is running.
  if (b.on_run_event) gtk::post_to_main([] { gtk::backend().on_run_event(RunEventKind::ready); });
  int status = g_application_run(G_APPLICATION(b.app), b.argc, b.argv);
  std::fflush(nullptr);
  // Ends the process with the loop's status without running static destructors.
  std::_Exit(status);
}

namespace gtk {

void app_exit(int code) {
  auto& b = backend();
  // exit_requested goes out only on the main thread. From any other thread the process ends
  // without it.
  if (b.on_run_event) {
    if (on_main_thread())
      b.on_run_event(RunEventKind::exit_requested);
  }
  // Flushes and drops the loggers, which _Exit would otherwise skip.
  spdlog::shutdown();
  std::fflush(nullptr);
  // Streams and workers may still run: end at once, without running static destructors under them.
  std::_Exit(code);
}

void app_restart() {
  auto& b = backend();
  // The new process starts once this one is gone, so that it becomes the single instance itself.
  std::vector<std::string> args = {"/bin/sh", "-c", "while kill -0 \"$1\" 2>/dev/null; do sleep 0.1; done; shift; exec \"$@\"",
                                   "restart", std::to_string(::getpid())};
  // sh runs the script with $0 "restart" and $1 the old pid. It polls with kill -0 every 0.1 s
  // until that pid is gone, then shift drops the pid and exec starts the executable with the
  // original arguments.
  char exe[4096];
  // readlink does not terminate the buffer, so n bounds the string. On failure argv[0] is used
  // instead.
  auto n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  args.emplace_back(n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : std::string(b.argv[0]));
  for (int i = 1; i < b.argc; ++i) args.emplace_back(b.argv[i]);
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  GError* error = nullptr;
  // A failed spawn is only logged, and the process still exits with 0.
  if (!g_spawn_async(nullptr, cargs.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error)) {
    log()->warn("process: restart failed: {}", error ? error->message : "unknown error");
    g_clear_error(&error);
  }
  app_exit(0);
}

}  // namespace gtk

}  // namespace corvanelle::fw
