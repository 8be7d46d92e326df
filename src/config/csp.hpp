// The content security policy of the front end served from the app origin.
#pragma once

#include <string>
#include <string_view>

#include "config/assets.hpp"

namespace corvanelle::config {

// The eleven directives, separated by "; ", built from the deployment's hosts.
const std::string& content_security_policy();

// The policy for one page of `table`: script-src carries, after its own sources, every script hash of the
// table and then the page's own inline-script hashes.
std::string csp_for_page(const AssetTable& table, std::string_view html_path);
std::string csp_for_page(std::string_view html_path);

}  // namespace corvanelle::config
