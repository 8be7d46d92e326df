// Small commands that tell the front end about the host and the build.
#include <string>

#include "app/args.hpp"
#include "app/device_id.hpp"
#include "app/handlers.hpp"
#include "config/app_config.hpp"
#include "corvanelle/build_settings.hpp"

namespace corvanelle::app {

// The rectangle of the window's maximise button as the page lays it out; read and checked, not used on
// this platform, where the window manager draws the buttons.
struct ButtonRect {
  double right = 0;
  double top = 0;
  double width = 0;
  double height = 0;
};

}  // namespace corvanelle::app

template <>
struct corvanelle::json::Record<corvanelle::app::ButtonRect> {
  using T = corvanelle::app::ButtonRect;
  static constexpr std::string_view name = "ButtonRect";
  static constexpr bool accepts_array = true;
  static constexpr auto fields = std::make_tuple(json::field("right", &T::right), json::field("top", &T::top),
                                                 json::field("width", &T::width), json::field("height", &T::height));
};

namespace corvanelle::app {
namespace {

fw::CommandResult host_os(AppState&, const fw::Invocation&) { return fw::ok(std::string(build::os)); }

fw::CommandResult deep_link_scheme(AppState&, const fw::Invocation&) {
  return fw::ok(std::string(config::deep_link_scheme));
}

fw::CommandResult updater_is_enabled(AppState&, const fw::Invocation&) { return fw::ok(true); }

fw::CommandResult device_id_elect(AppState&, const fw::Invocation& inv) {
  auto candidate = arg<std::string>(inv, "candidate");
  if (!candidate) return fw::fail(candidate.error());
  return fw::ok(elect_device_id(std::move(*candidate)));
}

fw::CommandResult window_maximize_button_rect(AppState&, const fw::Invocation& inv) {
  if (inv.window.empty()) return fw::fail("the calling webview is not a window");
  auto rect = arg<ButtonRect>(inv, "rect");
  if (!rect) return fw::fail(rect.error());
  return fw::ok();
}

}  // namespace

void register_shell_commands(HandlerTable& t) {
  set_handler(t, "host_os", &host_os);
  set_handler(t, "deep_link_scheme", &deep_link_scheme);
  set_handler(t, "updater_is_enabled", &updater_is_enabled);
  set_handler(t, "device_id_elect", &device_id_elect);
  set_handler(t, "window_maximize_button_rect", &window_maximize_button_rect);
}

}  // namespace corvanelle::app
