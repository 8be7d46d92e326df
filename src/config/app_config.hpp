// The built-in configuration: product identity, windows, plugin sections, origins. The application reads
// no configuration file; the deployment's hosts and keys are fixed when the executable is built.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/assets.hpp"
#include "corvanelle/build_settings.hpp"

namespace corvanelle::config {

// Identity and package information.
inline constexpr std::string_view product_name = "Corvanelle";
inline constexpr std::string_view version = "0.1.1";
inline constexpr std::string_view identifier = "ai.corvanelle.desktop";
inline constexpr std::string_view package_name = "corvanelle-desktop";
inline constexpr std::string_view package_description = "Corvanelle desktop client";
inline constexpr std::string_view package_authors = "Corvanelle <desktop@corvanelle.example>";

// Origins and schemes.
inline constexpr std::string_view app_scheme = "corvanelle-app";
inline constexpr std::string_view app_origin = "corvanelle-app://localhost";
inline constexpr std::string_view artifact_scheme = "corvanelle-artifact";
inline constexpr std::string_view artifact_origin = "corvanelle-artifact://localhost";
inline constexpr std::string_view artifact_http_origin = "http://corvanelle-artifact.localhost";
inline constexpr std::string_view deep_link_scheme = "corvanelle";

// Updater.
inline constexpr std::string_view update_manifest_path = "/desktop/latest.json";
inline constexpr std::string_view updater_pubkey = build::update_pubkey;
inline constexpr std::string_view updater_install_mode = "passive";
std::string updater_endpoint();  // "https://<update host>/desktop/latest.json"

// "corvanelle-desktop/0.1.1 (<os>; <arch>)".
std::string user_agent();

struct Position {
  double x;
  double y;
};

// A window the application shows. Settings not listed keep the framework's defaults.
struct WindowConfig {
  std::string_view label;
  std::string_view url;  // a path of the embedded front end
  std::string_view title;
  double width;
  double height;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::string_view title_bar_style;  // "Visible" or "Overlay"
  bool hidden_title;
  std::optional<Position> traffic_light_position;
  bool drag_drop_enabled;
  bool use_https_scheme;
  bool visible;
  bool focus;
  bool resizable;
  bool maximizable;
  bool minimizable;
  bool closable;
  bool decorations;
  bool shadow;
  bool transparent;
  bool always_on_top;
  bool maximized;
  bool fullscreen;
  bool center;
  bool skip_taskbar;
};

// The one window the framework creates from the configuration.
inline constexpr WindowConfig main_window{
    .label = "main",
    .url = "index.html",
    .title = "Corvanelle",
    .width = 1280,
    .height = 832,
    .min_width = 720,
    .min_height = 480,
    .title_bar_style = "Overlay",
    .hidden_title = true,
    .traffic_light_position = Position{14, 23},
    .drag_drop_enabled = false,
    .use_https_scheme = false,
    .visible = true,
    .focus = true,
    .resizable = true,
    .maximizable = true,
    .minimizable = true,
    .closable = true,
    .decorations = true,
    .shadow = true,
    .transparent = false,
    .always_on_top = false,
    .maximized = false,
    .fullscreen = false,
    .center = false,
    .skip_taskbar = false,
};

// The menu-bar window, created by the setup step (not by the framework from the configuration).
inline constexpr WindowConfig menubar_window{
    .label = "menubar",
    .url = "/?window=menubar",
    .title = "Corvanelle",
    .width = 360,
    .height = 500,
    .min_width = std::nullopt,
    .min_height = std::nullopt,
    .title_bar_style = "Visible",
    .hidden_title = false,
    .traffic_light_position = std::nullopt,
    .drag_drop_enabled = true,
    .use_https_scheme = false,
    .visible = false,
    .focus = true,
    .resizable = false,
    .maximizable = true,
    .minimizable = true,
    .closable = true,
    .decorations = false,
    .shadow = false,
    .transparent = true,
    .always_on_top = true,
    .maximized = false,
    .fullscreen = false,
    .center = false,
    .skip_taskbar = false,
};

// The windows of the configuration, in order (the menu-bar window is not one of them).
inline constexpr std::array<WindowConfig, 1> configured_windows{main_window};

struct PackageInfo {
  std::string_view name;
  std::string_view version;
  std::string_view description;
  std::string_view authors;
};

struct AppContext {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;
  PackageInfo package;
  std::span<const WindowConfig> windows;
  std::string csp;
  // By configuration key: "deep-link" and "updater".
  nlohmann::json plugins;
  const AssetTable* assets;
};

// The plugin sections handed to the plugins by their configuration key.
nlohmann::json plugin_sections();

// Assembles the application context around an asset table (the embedded one by default).
AppContext build_app_context(const AssetTable& assets);
AppContext build_app_context();

}  // namespace corvanelle::config
