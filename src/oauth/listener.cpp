#include "oauth/listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/core.h>

#include "oauth/pkce.hpp"

namespace corvanelle::oauth {
namespace {

using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// The page up to the opened h1, which make_page closes. Heading and sentence go in unescaped; both
// callers here pass fixed text.
constexpr std::string_view page_head =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Corvanelle</title><style>"
    "body{font-family:-apple-system,system-ui,sans-serif;display:flex;align-items:center;justify-content:center;"
    "height:100vh;margin:0;color:#111;background:#fafafa}div{text-align:center}"
    "h1{font-size:18px;font-weight:600;margin:0 0 8px}p{margin:0;color:#666;font-size:14px}</style></head>"
    "<body><div><h1>";

std::string make_page(std::string_view heading, std::string_view sentence) {
  return std::string(page_head) + std::string(heading) + "</h1><p>" + std::string(sentence) +
         "</p></div></body></html>";
}

// Built once on first use and kept for the whole run, so judge_request and success_page can hand
// out views of it.
const std::string& success_text() {
  static const std::string page = make_page("Signed in", "You can close this window and return to Corvanelle.");
  return page;
}
const std::string& failure_text() {
  static const std::string page = make_page("Sign-in did not complete", "Return to Corvanelle and try again.");
  return page;
}

// Status lines as written after "HTTP/1.1 ".
constexpr std::string_view ok = "200 OK";
constexpr std::string_view bad_request = "400 Bad Request";
constexpr std::string_view not_found = "404 Not Found";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The first line split at white space: method and target.
std::pair<std::string_view, std::string_view> request_line(std::string_view head) {
  // Only the first line counts: a head without "\n" is taken whole, and a trailing CR is dropped.
  std::string_view line = head.substr(0, head.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::string_view words[2];
  std::size_t n = 0, i = 0;
  // Runs of white space separate words. With fewer than two words the missing ones stay empty,
  // which judge_request then refuses.
  while (n < 2 && i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) words[n++] = line.substr(start, i - start);
  }
  return {words[0], words[1]};
}

// Case-insensitive, so "get" is accepted.
bool is_get(std::string_view m) {
  return m.size() == 3 && (m[0] == 'G' || m[0] == 'g') && (m[1] == 'E' || m[1] == 'e') && (m[2] == 'T' || m[2] == 't');
}

// Write errors are ignored: the socket is shut down and closed either way, and the outcome does
// not depend on the browser getting the page.
asio::awaitable<void> answer(tcp::socket& socket, std::string_view status, std::string_view body) {
  const std::string bytes = loopback_response(status, body);
  (void)co_await asio::async_write(socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// Reads one head within the deadline and answers it; the verdict's outcome ends the loop.
asio::awaitable<std::optional<std::expected<CallbackParams, std::string>>> serve(
    tcp::socket socket, const std::string& expected_state, std::chrono::milliseconds read_deadline) {
  // One timer covers the whole head, not each read, so a client that trickles bytes still runs out
  // of time.
  asio::steady_timer deadline(socket.get_executor(), read_deadline);
  HeadReader reader;
  char piece[listener_read_size];
  for (;;) {
    // The read races the timer, and whichever finishes first cancels the other.
    auto read = co_await (socket.async_read_some(asio::buffer(piece), asio::as_tuple(asio::use_awaitable)) ||
                          deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (read.index() == 1) {  // idle too long
      co_await answer(socket, bad_request, failure_text());
      co_return std::nullopt;
    }
    auto [ec, n] = std::get<0>(read);
    // An error or an orderly close (zero bytes) before the head ends is answered with 400 and
    // gives no outcome.
    if (ec || n == 0) {
      co_await answer(socket, bad_request, failure_text());
      co_return std::nullopt;
    }
    const auto state = reader.feed(std::string_view(piece, n));
    if (state == HeadReader::State::need_more) continue;
    if (state == HeadReader::State::too_large) {
      co_await answer(socket, bad_request, failure_text());
      co_return std::nullopt;
    }
    // Bytes after the blank line are in the buffer too, but judge_request reads only the first
    // line.
    Verdict v = judge_request(reader.buffer, expected_state);
    co_await answer(socket, v.status_text, v.body);
    // An empty outcome, such as from a stray request, lets await_redirect accept the next
    // connection.
    co_return std::move(v.outcome);
  }
}

}  // namespace

// Views of the static pages, valid for the whole run.
std::string_view success_page() { return success_text(); }
std::string_view failure_page() { return failure_text(); }

// Content-Length is the body's byte count, and Connection: close matches the socket being shut
// after the write.
std::string loopback_response(std::string_view status_text, std::string_view body) {
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n"
      "Cache-Control: no-store\r\n\r\n{}",
      status_text, body.size(), body);
}

// Example: a buffer ending "\r\n\r" fed "\n" searches from three bytes back and finds "\r\n\r\n"
// across the join.
HeadReader::State HeadReader::feed(std::string_view bytes) {
  // The search resumes three bytes before the new ones, so an end split across reads is found.
  const std::size_t from = buffer.size() >= 3 ? buffer.size() - 3 : 0;
  buffer.append(bytes);
  // Fewer than four bytes cannot hold the end.
  if (buffer.size() < 4) return State::need_more;
  if (buffer.find("\r\n\r\n", from) != std::string::npos) return State::complete;
  // The limit is checked only when no end was found, so a head completed by its last read is
  // accepted even past listener_head_limit.
  return buffer.size() > listener_head_limit ? State::too_large : State::need_more;
}

Verdict judge_request(std::string_view head, std::string_view expected_state) {
  const auto [method, target] = request_line(head);
  // Anything but a GET of an origin-form target gets 400 with the failure page.
  if (!is_get(method) || !target.starts_with('/')) return {bad_request, failure_text(), std::nullopt};
  const auto query_at = target.find('?');
  std::string_view path = target.substr(0, query_at);
  // Any other path gets 404 with an empty body, such as a favicon request, and the wait goes on.
  if (path != "/callback") return {not_found, std::string_view{}, std::nullopt};
  std::string_view query = query_at == std::string_view::npos ? std::string_view{} : target.substr(query_at + 1);
  // A fragment is cut before the query is split into pairs.
  query = query.substr(0, query.find('#'));
  const auto pairs = parse_query(query);
  const auto state = find_query_value(pairs, "state");
  if (auto error = find_query_value(pairs, "error")) {
    // An error redirect without this sign-in's state (another attempt's, or any local page's) is not this
    // sign-in's: authorization servers send the state back with errors too.
    if (!state || *state != expected_state) return {bad_request, failure_text(), std::nullopt};
    const std::string description = find_query_value(pairs, "error_description").value_or("");
    // Example: error=access_denied without a description gives "authorization server returned
    // access_denied".
    std::string message = description.empty() ? fmt::format("authorization server returned {}", *error)
                                              : fmt::format("authorization server returned {}: {}", *error, description);
    // A matched error is a 200 with the failure page, and it ends the wait with that message.
    return {ok, failure_text(), std::unexpected(std::move(message))};
  }
  auto code = find_query_value(pairs, "code");
  // A code and a matching state are both required; "iss" is passed on as it is and may be absent.
  if (!code || !state || *state != expected_state) return {bad_request, failure_text(), std::nullopt};
  return {ok, success_text(), CallbackParams{std::move(*code), std::move(*state), find_query_value(pairs, "iss")}};
}

// Binds IPv4 loopback on port 0 so the system picks a free port; local_endpoint then reports it.
// Each step runs only if the one before succeeded, and the first error's message is returned.
std::expected<RedirectListener, std::string> bind_redirect_listener(asio::any_io_executor executor) {
  auto acceptor = std::make_shared<tcp::acceptor>(executor);
  boost::system::error_code ec;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(128, ec);
  if (ec) return std::unexpected(ec.message());
  const auto local = acceptor->local_endpoint(ec);
  if (ec) return std::unexpected(ec.message());
  return RedirectListener{std::move(acceptor), local.port()};
}

// The IPv4 literal, matching the address the listener binds.
std::string redirect_uri_for(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}/callback", port); }

asio::awaitable<std::expected<CallbackParams, std::string>> await_redirect(RedirectListener listener,
                                                                           std::string expected_state,
                                                                           std::chrono::milliseconds read_deadline) {
  for (;;) {
    auto [ec, socket] = co_await listener.acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    // would_block and try_again are retried; any other accept error ends the sign-in.
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec) co_return std::unexpected(fmt::format("callback listener failed: {}", ec.message()));
    // Connections are served one at a time, so a slow client holds back the next one until its
    // read deadline.
    auto outcome = co_await serve(std::move(socket), expected_state, read_deadline);
    if (outcome) co_return std::move(*outcome);
  }
}

}  // namespace corvanelle::oauth
