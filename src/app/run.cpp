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
#include "app/handlers.hpp"
#include "claude_auth/claude_auth.hpp"
#include "app/entry.hpp"
#include "app/startup.hpp"
#include "app/window_commands.hpp"
#include "artifact/artifact.hpp"
#include "config/app_config.hpp"
#include "fw/app.hpp"
#include "fw/platform.hpp"
#include "menubar_window/menubar_window.hpp"
#include "token_store/commands.hpp"
#include "updater/updater.hpp"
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

// ---- objects created by the setup step ------------------------------------------------------------------

std::unique_ptr<menubar_window::MenubarState> menubar_state;
window_present::MouseNavigationState mouse_navigation;
AppState* app_state = nullptr;

std::expected<void, std::string> setup_app(fw::AppBuilder& builder) {
  // 1. Logging: stdout and two rotated files in the data directory's logs folder, warnings and errors only.
  if (auto logging = fw::init_logging({}); !logging) return std::unexpected(logging.error());

  // 2. Derive the device key early, beside start-up; the thread reports its own failures.
  try {
    std::thread(token_store::prewarm_token_store_key).detach();
  } catch (const std::system_error& e) {
    fatal(e.what());
  }

  // 3. Local MCP servers and the device relay are not part of this build: there is no relay to resume.

  // 4. Extra mouse buttons become history steps.
  fw::set_mouse_monitor([](const fw::MouseButtonEvent& event) {
    return window_present::on_mouse_navigation(mouse_navigation, event);
  });

  // 5. The menu-bar window's record; a second one is dropped.
  if (!menubar_state) menubar_state = std::make_unique<menubar_window::MenubarState>();

  // 6. The menu-bar window, hidden until the tray icon is clicked.
  if (auto created = fw::window_create(menubar_window::menubar_window_settings()); !created)
    return std::unexpected(created.error());

  // 7. Its focus-loss hook.
  builder.on_window_event([](fw::WindowEvent& event) {
    menubar_window::on_menubar_window_event(*menubar_state, event);
  });

  // 8-9. The tray menu and icon.
  fw::TraySettings tray;
  tray.items = menubar_window::tray_items();
  tray.rgba = tray_icon_rgba();
  tray.width = tray_width;
  tray.height = tray_height;
  tray.on_menu = [](std::string_view id) { menubar_window::on_tray_menu_event(id); };
  tray.on_click_released = [] { menubar_window::toggle_menubar_window(menubar_state.get()); };
  if (auto created = fw::tray_create(std::move(tray)); !created) return std::unexpected(created.error());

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

  // 6. Artifact pages and registered MCP app pages.
  builder.register_uri_scheme(std::string(artifact::artifact_scheme), [](const fw::SchemeRequest& request) {
    auto answer = artifact::serve_artifact({request.method, request.uri}, app_state ? &app_state->mcp_apps : nullptr);
    return fw::SchemeResponse{answer.status, std::move(answer.headers), std::move(answer.body)};
  });

  // 7. Plugins, in order.
  builder.plugin_single_instance([](std::vector<std::string> args, std::string cwd) {
    window_present::single_instance_callback(args, cwd);
  });
  builder.plugin_process();
  builder.plugin_store();
  builder.plugin_opener();
  builder.plugin_notification();
  builder.plugin_deep_link(std::string(config::deep_link_scheme));
  builder.plugin_dialog();

  // 8.
  builder.setup([&builder] { return setup_app(builder); });

  // 9-14. The HTTP clients and the shared state objects.
  AppState& state = create_app_state();
  app_state = &state;

  // 15. The command dispatcher, and the window effects its commands need.
  set_window_hooks(WindowHooks{
      .present_main_window = [] { window_present::bring_main_window_forward(); },
      .hide_menubar_window = [] { menubar_window::hide_menubar_window(menubar_state.get()); },
      .launch = [](std::string_view uri) { return fw::launch_uri(uri); },
  });
  // The Claude platform sign-in opens the browser, and the save commands ask through the save panel.
  claude_auth::set_system_launcher([](std::string_view uri) { return fw::launch_uri(uri); });
  set_save_dialog([](const std::string& suggested) { return fw::dialog_save(suggested); });
  builder.invoke_handler([&state](fw::Invocation&& inv) { return invoke_handler(state, std::move(inv)); });

  // 16. The updater: check and notify.
  fw::UpdaterSettings updater{config::updater_endpoint(), std::string(config::updater_pubkey), {}};
  updater.check = [](const fw::UpdaterSettings& settings) {
    auto result = updater::check_for_update_blocking(settings.endpoint, settings.pubkey, config::version);
    if (result)
      if (const auto* found = std::get_if<nlohmann::json>(&*result); found && found->is_object())
        fw::notify(std::string(config::product_name),
                   fmt::format("Version {} is available", found->value("version", std::string())));
    return result;
  };
  builder.plugin_updater(std::move(updater));

  // 17. The guard that keeps the IPC transport away from every frame not of the app's origins.
  builder.user_script({artifact::ipc_guard_script(origins), true});

  // 18.
  builder.on_window_event([](fw::WindowEvent& event) { window_present::on_main_window_event(event); });

  // 19.
  if (auto built = builder.build(); !built) fatal(fmt::format("error while building the application: {}", built.error()));

  // 20.
  builder.run([](fw::RunEventKind event) { window_present::on_run_event(event); });
}

int main_entry(int argc, char** argv) {
  prepare_process();
  if (wants_worker(std::span<const char* const>(argv, static_cast<std::size_t>(argc)))) return run_worker();
  run(argc, argv);
}

}  // namespace corvanelle::app
