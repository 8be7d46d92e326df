// Opening links that leave the application with the system's default handler.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace corvanelle::external {

// Hands one URI to the system and waits for the handler to start; an error text when the launch fails.
// Blocks. The real one is the host's opener (fw::Host::open_uri).
using Launcher = std::function<std::expected<void, std::string>(std::string_view uri)>;

// The URL as a link to open: absolute (URL Standard), scheme http, https, mailto or tel (letter case ignored),
// and no white space or control byte, since the text is handed over exactly as given. Errors:
// "not a valid URL: {}" with the parser's message, "refusing to open a `{}:` link" with the scheme.
[[nodiscard]] std::expected<void, std::string> check_external_url(std::string_view url);

// The one way links leave the application: checks the URL in the caller's task, then runs the launcher on
// the runtime's blocking pool with exactly the text that was checked, and waits for it. Errors: those of the
// check, the launcher's own text, and "opener task failed: {}" when the blocking task itself fails (the
// launcher threw, or the wait was abandoned).
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> open_external_url(std::string url,
                                                                                       Launcher launch);

}  // namespace corvanelle::external
