// The loopback redirect listener of a sign-in: a small HTTP server on 127.0.0.1 behind the redirect URI
// "http://127.0.0.1:{port}/callback". It answers each browser request with a fixed page and ends when the
// authorization server's redirect for this attempt arrives.
//
// Only a GET of exactly "/callback" carrying this attempt's state counts: a callback with an "error" ends the
// sign-in with the server's error; one with a code ends it with the code; one with another state, or without a
// code, is answered 400 and the listener keeps waiting (a page or a local process cannot end or steer the
// sign-in without the state). One connection is served at a time, each with a read deadline, so an idle
// connection cannot hold the real redirect back for long.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace corvanelle::oauth {

namespace asio = boost::asio;

inline constexpr std::size_t listener_read_size = 1024;
inline constexpr std::size_t listener_head_limit = 16384;
inline constexpr std::chrono::milliseconds listener_read_deadline{10'000};

// The two pages (470 and 469 bytes).
std::string_view success_page();
std::string_view failure_page();

// "HTTP/1.1 {status}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {n}\r\nConnection: close\r\n
// Cache-Control: no-store\r\n\r\n{body}".
std::string loopback_response(std::string_view status_text, std::string_view body);

// ---- the request reader (pure) -------------------------------------------------------------------------------

// Collects one request head: fed with each read, it tells whether the head is complete, more is needed, or
// the head is over the limit.
struct HeadReader {
  enum class State { need_more, complete, too_large };
  std::string buffer;
  State feed(std::string_view bytes);
};

struct CallbackParams {
  std::string code;
  std::string state;
  std::optional<std::string> iss;
};

// What one complete request head gets, and whether the sign-in ends with it.
struct Verdict {
  std::string_view status_text;  // "200 OK", "400 Bad Request", "404 Not Found"
  std::string_view body;
  // Set when the loop ends: the callback's values, or the sign-in's message.
  std::optional<std::expected<CallbackParams, std::string>> outcome;
};

// Judges a complete head for the attempt with this state.
Verdict judge_request(std::string_view head, std::string_view expected_state);

// ---- the listener ----------------------------------------------------------------------------------------------

struct RedirectListener {
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor;
  std::uint16_t port = 0;
};

// Binds 127.0.0.1 port 0 (SO_REUSEADDR, backlog 128); the error is the system's text.
[[nodiscard]] std::expected<RedirectListener, std::string> bind_redirect_listener(asio::any_io_executor executor);

// "http://127.0.0.1:{port}/callback".
std::string redirect_uri_for(std::uint16_t port);

// Serves connections one after the other until the callback of this attempt arrives. Errors: "callback
// listener failed: {}", "authorization server returned {}: {}" / "authorization server returned {}".
// Abandoning the wait (a lost race) stops the loop; the caller closes the listener by dropping it.
asio::awaitable<std::expected<CallbackParams, std::string>> await_redirect(
    RedirectListener listener, std::string expected_state,
    std::chrono::milliseconds read_deadline = listener_read_deadline);

}  // namespace corvanelle::oauth
