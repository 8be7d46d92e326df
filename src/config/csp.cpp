/*
 * Builds the content security policy once from the configured hosts and origins and caches it for
 * the process. For each HTML page, it splices the table's script-file hashes and then the page's
 * inline-script hashes onto the end of the script-src sources. The build fails if any host setting
 * is not a DNS host name.
 */
#include "config/csp.hpp"

#include <fmt/core.h>

#include "config/app_config.hpp"
#include "config/host_check.hpp"

namespace corvanelle::config {
namespace {

// These hosts are inserted into the policy unquoted, so a malformed setting could add or break a
// directive; these checks catch that at build time.
static_assert(detail::is_host_name(build::payment_api_host), "CORVANELLE_PAYMENT_API_HOST is not a host name");
static_assert(detail::is_host_name(build::payment_network_host),
              "CORVANELLE_PAYMENT_NETWORK_HOST is not a host name");
static_assert(detail::is_host_name(build::payment_script_host), "CORVANELLE_PAYMENT_SCRIPT_HOST is not a host name");
static_assert(detail::is_host_name(build::payment_hooks_host), "CORVANELLE_PAYMENT_HOOKS_HOST is not a host name");
static_assert(detail::is_host_name(build::error_ingest_domain),
              "CORVANELLE_ERROR_INGEST_DOMAIN is not a host name");
static_assert(detail::is_host_name(build::auth_host), "CORVANELLE_AUTH_HOST is not a host name");
static_assert(detail::is_host_name(build::api_host), "CORVANELLE_API_HOST is not a host name");

// The trailing space makes the search match the directive name followed by its sources.
constexpr std::string_view script_src_name = "script-src ";

std::string build_policy() {
  // Arguments fill the placeholders in order; payment_script_host appears twice, once for
  // script-src and once as the first frame-src host.
  return fmt::format(
      "default-src 'self' {}: ipc:; "
      "style-src 'self' 'unsafe-inline'; "
      "font-src 'self' data:; "
      "img-src 'self' data: blob: https:; "
      "connect-src 'self' ipc: https://{} https://{} https://*.{} https://{} https://{}; "
      "script-src 'self' 'unsafe-inline' https://{}; "
      "frame-src 'self' https://{} https://{} {} {}; "
      "object-src 'none'; "
      "base-uri 'self'; "
      "form-action 'self'; "
      "frame-ancestors 'none'",
      app_scheme, build::payment_api_host, build::payment_network_host, build::error_ingest_domain,
      build::auth_host, build::api_host, build::payment_script_host, build::payment_script_host,
      build::payment_hooks_host, artifact_origin, artifact_http_origin);
}

}  // namespace

const std::string& content_security_policy() {
  // Built on the first call, under C++'s thread-safe initialisation of local statics; later calls
  // return the same string.
  static const std::string policy = build_policy();
  return policy;
}

std::string csp_for_page(const AssetTable& table, std::string_view html_path) {
  const std::string& policy = content_security_policy();
  std::size_t start = policy.find(script_src_name);
  std::size_t end = policy.find(';', start);
  std::string out = policy.substr(0, end);
  for (std::string_view h : script_hashes(table)) {
    out.push_back(' ');
    out += h;
  }
  // Page hashes follow the table's hashes; a path that is not a page in the table adds none.
  for (const std::string& h : page_hashes(table, html_path)) {
    out.push_back(' ');
    out += h;
  }
  out += policy.substr(end);
  return out;
}

std::string csp_for_page(std::string_view html_path) { return csp_for_page(embedded_assets(), html_path); }

}  // namespace corvanelle::config
