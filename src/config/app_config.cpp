/*
 * Compile-time checks fail the build if the version is not plain MAJOR.MINOR.PATCH, differs from
 * the build's version, or if the update host or key is unusable. The functions below then
 * assemble, from the fixed constants, what the framework reads: the updater URL, the user agent,
 * the plugin sections and the application context.
 */
#include "config/app_config.hpp"

#include <fmt/core.h>

#include "config/csp.hpp"
#include "config/host_check.hpp"

namespace corvanelle::config {

static_assert(detail::is_plain_semver(version));
static_assert(version == build::version, "the project version and the configured version differ");
static_assert(detail::is_host_name(build::update_host), "CORVANELLE_UPDATE_HOST is not a host name");
static_assert(!build::update_pubkey.empty(), "CORVANELLE_UPDATE_PUBKEY is empty");

// Host and path are joined with no separator, which works only because update_manifest_path begins
// with "/".
std::string updater_endpoint() { return fmt::format("https://{}{}", build::update_host, update_manifest_path); }

std::string user_agent() { return fmt::format("{}/{} ({}; {})", package_name, version, build::os, build::arch); }

nlohmann::json plugin_sections() {
  return {
      {"deep-link", {{"desktop", {{"schemes", {deep_link_scheme}}}}}},
      {"updater",
       {{"endpoints", {updater_endpoint()}},
        {"pubkey", updater_pubkey},
        {"windows", {{"installMode", updater_install_mode}}}}},
  };
}

AppContext build_app_context(const AssetTable& assets) {
  // The context keeps only the table's address, so the given table must outlive it. The csp is the
  // shared policy without any page's script hashes.
  return AppContext{
      .product_name = product_name,
      .version = version,
      .identifier = identifier,
      .package = {package_name, version, package_description, package_authors},
      .windows = configured_windows,
      .csp = content_security_policy(),
      .plugins = plugin_sections(),
      .assets = &assets,
  };
}

AppContext build_app_context() { return build_app_context(embedded_assets()); }

}  // namespace corvanelle::config
