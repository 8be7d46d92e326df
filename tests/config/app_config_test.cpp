/*
 * Pins the application's configuration as tests: the identity strings, the updater endpoint and
 * user agent built from them, both window descriptions, the plugin JSON, and the assembled
 * application context. Values that depend on build settings are rebuilt from those same settings
 * rather than written out, so the tests hold in every build configuration. The last test needs
 * only that the embedded front end has an index page, and checks that the root path serves that
 * page with the page's own policy.
 */
#include "config/app_config.hpp"

#include <string>

#include <gtest/gtest.h>

#include "config/csp.hpp"
#include "corvanelle/build_settings.hpp"

namespace corvanelle::config {
namespace {

TEST(AppConfig, IdentityAndConstantsOthersRelyOn) {
  EXPECT_EQ(product_name, "Corvanelle");
  EXPECT_EQ(version, "0.1.1");
  EXPECT_EQ(identifier, "ai.corvanelle.desktop");
  EXPECT_EQ(package_name, "corvanelle-desktop");
  EXPECT_EQ(package_description, "Corvanelle desktop client");
  EXPECT_EQ(deep_link_scheme, "corvanelle");
  EXPECT_EQ(app_origin, "corvanelle-app://localhost");
  EXPECT_EQ(artifact_origin, "corvanelle-artifact://localhost");
  // Only the scheme and the "/desktop/latest.json" path are fixed; the host comes from the build's
  // update host.
  EXPECT_EQ(updater_endpoint(), "https://" + std::string(build::update_host) + "/desktop/latest.json");
  // The user agent is the package name and version, then the build's operating system and
  // architecture in parentheses, separated by "; ".
  EXPECT_EQ(user_agent(),
            "corvanelle-desktop/0.1.1 (" + std::string(build::os) + "; " + std::string(build::arch) + ")");
}

TEST(AppConfig, MainWindow) {
  // The list holds exactly one window; the menubar window is described separately and is not part
  // of it.
  ASSERT_EQ(configured_windows.size(), 1u);
  const WindowConfig& w = configured_windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Corvanelle");
  EXPECT_EQ(w.width, 1280);
  EXPECT_EQ(w.height, 832);
  EXPECT_EQ(w.min_width, 720);
  EXPECT_EQ(w.min_height, 480);
  EXPECT_EQ(w.title_bar_style, "Overlay");
  EXPECT_TRUE(w.hidden_title);
  // Asserted rather than expected, because dereferencing an empty optional on the next lines would
  // be undefined.
  ASSERT_TRUE(w.traffic_light_position.has_value());
  EXPECT_EQ(w.traffic_light_position->x, 14);
  EXPECT_EQ(w.traffic_light_position->y, 23);
  EXPECT_FALSE(w.drag_drop_enabled);
  EXPECT_FALSE(w.use_https_scheme);
  EXPECT_TRUE(w.visible && w.focus && w.resizable && w.closable && w.decorations);
  EXPECT_FALSE(w.transparent || w.always_on_top || w.maximized || w.fullscreen);
}

TEST(AppConfig, MenubarWindow) {
  EXPECT_EQ(menubar_window.label, "menubar");
  EXPECT_EQ(menubar_window.url, "/?window=menubar");
  EXPECT_EQ(menubar_window.width, 360);
  EXPECT_EQ(menubar_window.height, 500);
  // The menubar window starts hidden, without frame or shadow, and cannot be resized.
  EXPECT_FALSE(menubar_window.resizable || menubar_window.visible || menubar_window.decorations ||
               menubar_window.shadow);
  EXPECT_TRUE(menubar_window.transparent && menubar_window.always_on_top);
}

TEST(AppConfig, PluginSections) {
  // The literal fixes the structure with empty placeholders, and the two build-dependent values
  // are filled in below; nlohmann objects compare by content, so key order does not matter.
  nlohmann::json expected = nlohmann::json::parse(R"({
    "deep-link": {"desktop": {"schemes": ["corvanelle"]}},
    "updater": {"endpoints": [], "pubkey": "", "windows": {"installMode": "passive"}}
  })");
  // After this the endpoints array holds exactly one entry, the updater endpoint.
  expected["updater"]["endpoints"].push_back(updater_endpoint());
  expected["updater"]["pubkey"] = std::string(build::update_pubkey);
  EXPECT_EQ(plugin_sections(), expected);
}

TEST(AppConfig, ContextCarriesConfigurationAndAssets) {
  AppContext ctx = build_app_context();
  EXPECT_EQ(ctx.product_name, "Corvanelle");
  EXPECT_EQ(ctx.version, "0.1.1");
  EXPECT_EQ(ctx.identifier, "ai.corvanelle.desktop");
  EXPECT_EQ(ctx.package.name, "corvanelle-desktop");
  ASSERT_EQ(ctx.windows.size(), 1u);
  EXPECT_EQ(ctx.windows[0].label, "main");
  // The context must reuse what the standalone functions return, so a change to either one shows
  // up here as well.
  EXPECT_EQ(ctx.csp, content_security_policy());
  EXPECT_EQ(ctx.plugins, plugin_sections());
  ASSERT_NE(ctx.assets, nullptr);
  // Compares addresses, so the context must refer to the one embedded table itself and not to a
  // copy.
  EXPECT_EQ(ctx.assets, &embedded_assets());
}

TEST(AppConfig, EmbeddedFrontEndServesItsPage) {
  // Whatever front end the build embeds, it has a page, served for "/" with the policy.
  ASSERT_TRUE(asset_get("/index.html").has_value());
  ServedAsset page = serve_app_path("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.media_type, "text/html");
  EXPECT_EQ(page.body, *asset_get("/index.html"));
  ASSERT_TRUE(page.csp.has_value());
  EXPECT_EQ(*page.csp, csp_for_page("/index.html"));
}

}  // namespace
}  // namespace corvanelle::config
