// Small commands that tell the front end about the host and the build.
#include <string>

#include <fmt/format.h>

#include "app/args.hpp"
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

namespace corvanelle::app::handlers {

Inline host_os(AppState&, const fw::Invocation&) { return fw::ok(std::string(build::os)); }

Inline deep_link_scheme(AppState&, const fw::Invocation&) { return fw::ok(std::string(config::deep_link_scheme)); }

Inline updater_is_enabled(AppState&, const fw::Invocation&) { return fw::ok(true); }

Inline device_id_elect(AppState& st, const fw::Invocation& inv) {
  auto args = read_args<std::string>(inv, "candidate");
  if (!args) return fw::fail(args.error());
  return fw::ok(st.device_id.elect(std::move(std::get<0>(*args))));
}

Inline window_maximize_button_rect(AppState&, const fw::Invocation& inv) {
  if (inv.window.empty()) return fw::fail("the calling webview is not a window");
  auto args = read_args<ButtonRect>(inv, "rect");
  if (!args) return fw::fail(args.error());
  return fw::ok();
}

}  // namespace corvanelle::app::handlers
