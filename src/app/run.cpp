// The desktop application: every start-up step in its fixed order, then the event loop.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <openssl/ssl.h>

#include "app/dispatcher.hpp"
#include "app/startup.hpp"
#include "artifact/artifact.hpp"
#include "config/app_config.hpp"
#include "fw/app.hpp"
#include "fw/log.hpp"
#include "menubar_window/menubar_window.hpp"
#include "runtime/log.hpp"
#include "token_store/commands.hpp"
#include "window_present/window_present.hpp"

namespace corvanelle::app {
namespace {

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

// ---- the application context, built on a thread with a large stack -------------------------------------

constexpr std::size_t context_stack_size = 8 * 1024 * 1024;

struct ContextBuild {
  std::optional<config::AppContext> context;
  std::string failure;
};

void* build_context_thread(void* arg) {
  auto* out = static_cast<ContextBuild*>(arg);
  try {
    out->context = config::build_app_context();
  } catch (const std::exception& e) {
    out->failure = e.what();
  } catch (...) {
    out->failure = "unknown error";
  }
  return nullptr;
}

config::AppContext build_context_on_large_stack() {
  ContextBuild out;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, context_stack_size);
  pthread_t thread;
  const int started = pthread_create(&thread, &attr, &build_context_thread, &out);
  pthread_attr_destroy(&attr);
  if (started != 0) fatal(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(started)));
  pthread_join(thread, nullptr);
  if (!out.context) {
    std::fprintf(stderr, "building the generated application context panicked: %s\n", out.failure.c_str());
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(*out.context);
}

// ---- the tray icon image ------------------------------------------------------------------------------

constexpr int tray_width = 125;
constexpr int tray_height = 157;

// A template image (black, shape in alpha): a ring open to the right.
std::vector<std::uint8_t> tray_icon_rgba() {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(tray_width) * tray_height * 4, 0);
  const double cx = tray_width / 2.0, cy = tray_height / 2.0, outer = 58.0, inner = 38.0;
  for (int y = 0; y < tray_height; ++y) {
    for (int x = 0; x < tray_width; ++x) {
      const double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
      const double r2 = dx * dx + dy * dy;
      const bool in_ring = r2 <= outer * outer && r2 >= inner * inner;
      const bool in_gap = dx > 0 && (dy < 0 ? -dy : dy) < dx * 0.8;
      if (in_ring && !in_gap) rgba[(static_cast<std::size_t>(y) * tray_width + x) * 4 + 3] = 255;
    }
  }
  return rgba;
}

// ---- the setup step -------------------------------------------------------------------------------------

std::expected<void, std::string> setup_app(fw::AppBuilder& builder, AppState& state) {
  const fw::Host& host = state.host;

  // 1. Logging: stdout and two rotated files in the data folder's logs folder, warnings and errors only.
  //    Without a data folder the records go to stdout only, and say why.
  auto data_dir = host.data_dir();
  if (auto logging = fw::init_logging(data_dir ? std::optional(*data_dir) : std::nullopt); !logging)
    return std::unexpected(logging.error());
  if (!data_dir) {
    runtime::module_logger("app_lib")->warn("no data folder ({}): the session is not kept and logs go to stdout only",
                                            data_dir.error());
  }

  // 2. Derive the device key early, beside start-up; the thread reports its own failures.
  try {
    std::thread(token_store::prewarm_token_store_key).detach();
  } catch (const std::system_error& e) {
    fatal(e.what());
  }

  // 3. The relay of the first registered server's organisation, resumed on a task of its own.
  start_relay_resume(state);

  // 4. Extra mouse buttons become history steps.
  builder.on_mouse_button([&state](const fw::MouseButtonEvent& event) {
    return window_present::on_mouse_navigation(state.host, state.mouse_navigation, event);
  });

  // 5. The menu-bar window's record is part of the application state.

  // 6. The menu-bar window, hidden until the tray icon is clicked.
  if (auto created = host.window_create(menubar_window::menubar_window_settings()); !created)
    return std::unexpected(created.error());

  // 7. Its focus-loss hook.
  builder.on_window_event([&state](fw::WindowEvent& event) {
    menubar_window::on_menubar_window_event(state.host, state.menubar, event);
  });

  // 8-9. The tray menu and icon.
  fw::TraySettings tray;
  tray.items = menubar_window::tray_items();
  tray.rgba = tray_icon_rgba();
  tray.width = tray_width;
  tray.height = tray_height;
  tray.on_menu = [&state](std::string_view id) { menubar_window::on_tray_menu_event(state.host, id); };
  tray.on_click_released = [&state] { menubar_window::toggle_menubar_window(state.host, state.menubar); };
  if (auto created = host.tray_create(std::move(tray)); !created) return std::unexpected(created.error());

  // 10.
  return {};
}

}  // namespace

void run(int argc, char** argv) {
  // 1. TLS: OpenSSL initialises once per process; a second call is harmless.
  OPENSSL_init_ssl(0, nullptr);

  // 2. The application context.
  const config::AppContext context = build_context_on_large_stack();

  // 3. The artifact scheme's origins assume the custom-scheme spelling of the app origin.
  for (const auto& window : context.windows) {
    if (window.use_https_scheme) {
      fatal(fmt::format("a window sets `useHttpsScheme: true`; {}'s origin constants in src/artifact/mod assume "
                        "the http/custom-scheme spelling and must be updated together with it",
                        artifact::artifact_scheme));
    }
  }

  // 4.
  const std::vector<std::string> origins = artifact::app_origins();

  // 5.
  fw::AppBuilder builder(argc, argv);
  // The application state, created at steps 9-14; this function never returns, so it lives with the process.
  AppState* app = nullptr;

  // 6. Artifact pages and registered MCP app pages.
  builder.register_uri_scheme(std::string(artifact::artifact_scheme), [&app](const fw::SchemeRequest& request) {
    auto answer = artifact::serve_artifact({request.method, request.uri}, app ? &app->mcp_apps : nullptr);
    return fw::SchemeResponse{answer.status, std::move(answer.headers), std::move(answer.body)};
  });

  // 7. Plugins: single instance and deep links here; the process, store, opener, notification and dialog
  //    plugins come with the router's settings (step 15), as every host routes calls the same way.
  builder.plugin_single_instance([&app](std::vector<std::string> args, std::string cwd) {
    if (app) window_present::single_instance_callback(app->host, args, cwd);
  });
  builder.plugin_deep_link(std::string(config::deep_link_scheme));

  // 8.
  builder.setup([&builder, &app] { return setup_app(builder, *app); });

  // 9-14. The HTTP clients and the shared state objects.
  auto created = create_app_state(builder.host());
  if (!created) fatal(created.error());
  app = created->get();

  // 15-16. The command dispatcher with the permission table and the plugins, the updater (check and notify).
  builder.router(router_config(*app));

  // 17. The guard that keeps the IPC transport away from every frame not of the app's origins.
  builder.user_script({artifact::ipc_guard_script(origins), true});

  // 18.
  builder.on_window_event([&app](fw::WindowEvent& event) { window_present::on_main_window_event(app->host, event); });

  // 19.
  if (auto built = builder.build(); !built) fatal(fmt::format("error while building the application: {}", built.error()));

  // 20.
  builder.run([&app](fw::RunEventKind event) { window_present::on_run_event(app->host, event); });
}

}  // namespace corvanelle::app
