/*
 * Turns a SessionError into its one-line text by visiting each alternative, and singles out the
 * failures where nothing answered. duration_text formats the time limits that those texts quote.
 */
#include "mcp/errors.hpp"

#include <fmt/core.h>

#include "net/status.hpp"

namespace corvanelle::mcp {

// Whole seconds print as seconds and anything else as milliseconds: 20000 gives "20s", 1500 gives
// "1500ms" and 0 gives "0s".
std::string duration_text(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return fmt::format("{}s", duration.count() / 1000);
  return fmt::format("{}ms", duration.count());
}

std::string display(const SessionError& error) {
  struct Visitor {
    std::string operator()(const HttpFailed& e) const { return net::display(e.error); }
    std::string operator()(const AuthRequired&) const { return "authorization required (http 401 Unauthorized)"; }
    std::string operator()(const HttpStatus& e) const {
      std::string out = fmt::format("server answered http {}", net::status_text(e.status));
      // Only 3xx statuses get the note, because a redirect comes back here as a failed answer
      // rather than being followed.
      if (e.status >= 300 && e.status < 400) out += " (redirects are not followed)";
      if (!e.detail.empty()) out += ": " + e.detail;
      return out;
    }
    std::string operator()(const BadAnswer& e) const { return e.message; }
    std::string operator()(const ServerError& e) const {
      return fmt::format("server error {}: {}", e.error.code, e.error.message);
    }
    std::string operator()(const TimedOut& e) const {
      return fmt::format("no answer to {} within {}", e.method, duration_text(e.after));
    }
    std::string operator()(const RequestCancelled&) const { return "request cancelled"; }
    std::string operator()(const Closed& e) const { return e.message; }
  };
  return std::visit(Visitor{}, error);
}

bool is_unreachable(const SessionError& error) {
  // Only an HttpFailed whose error is a connect failure or a time-out counts. A broken body, or
  // any status the server answered with, means something did respond.
  auto* http = std::get_if<HttpFailed>(&error);
  return http && (std::holds_alternative<net::Connect>(http->error) || std::holds_alternative<net::Timeout>(http->error));
}

}  // namespace corvanelle::mcp
