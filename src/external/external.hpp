// Opening links that leave the application with the system's default handler.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace corvanelle::external {

// Hands one URI to the system; an error text when the launch fails. The real one is fw::launch_uri.
using Launcher = std::function<std::expected<void, std::string>(std::string_view uri)>;

// Validates the URL (absolute, scheme http, https, mailto or tel, no white space or control byte) and
// launches exactly the text that was validated. Blocks while the launcher runs: call it off the GUI thread
// (the runtime's blocking pool). Errors: "not a valid URL: {}", "refusing to open a `{}:` link", the launcher's
// error text.
std::expected<void, std::string> open_external_url(std::string_view url, const Launcher& launch);

// The same with the system launcher.
std::expected<void, std::string> open_external_url(std::string_view url);

}  // namespace corvanelle::external
