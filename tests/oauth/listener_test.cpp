#include "oauth/listener.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "runtime/cancel.hpp"
#include "runtime/runtime.hpp"

namespace corvanelle::oauth {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

TEST(RedirectListener, Pages) {
  EXPECT_EQ(success_page().size(), 470u);
  EXPECT_EQ(failure_page().size(), 469u);
  EXPECT_EQ(loopback_response("404 Not Found", ""),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 0\r\n"
            "Connection: close\r\nCache-Control: no-store\r\n\r\n");
}

TEST(RedirectListener, JudgesEachRequest) {
  struct Case {
    std::string name, head;
    std::string_view status;
    bool success_page = false;
    // "" keeps waiting; "ok" ends with code c; anything else ends with that message.
    std::string outcome = {};
  };
  const Case cases[] = {
      {"callback, method in lower case, any version", "get /callback?code=c&state=S HTTP/9\r\n\r\n", "200 OK", true, "ok"},
      {"POST refused", "POST /callback?code=c&state=S HTTP/1.1\r\n\r\n", "400 Bad Request"},
      {"no target", "GET\r\n\r\n", "400 Bad Request"},
      {"target not a path", "GET http://x/callback HTTP/1.1\r\n\r\n", "400 Bad Request"},
      {"favicon", "GET /favicon.ico HTTP/1.1\r\n\r\n", "404 Not Found"},
      {"only the exact path counts", "GET /callbackx?code=c&state=S HTTP/1.1\r\n\r\n", "404 Not Found"},
      {"no sub-path", "GET /callback/x?code=c&state=S HTTP/1.1\r\n\r\n", "404 Not Found"},
      {"error with description", "GET /callback?error=access_denied&error_description=User%20denied&state=S HTTP/1.1\r\n\r\n",
       "200 OK", false, "authorization server returned access_denied: User denied"},
      {"error alone", "GET /callback?error=access_denied&state=S HTTP/1.1\r\n\r\n", "200 OK", false,
       "authorization server returned access_denied"},
      {"error without the state", "GET /callback?error=access_denied HTTP/1.1\r\n\r\n", "400 Bad Request"},
      {"error with empty description", "GET /callback?error=x&error_description=&state=S HTTP/1.1\r\n\r\n", "200 OK", false,
       "authorization server returned x"},
      {"error of another attempt", "GET /callback?error=x&state=other HTTP/1.1\r\n\r\n", "400 Bad Request"},
      {"state but no code", "GET /callback?state=S HTTP/1.1\r\n\r\n", "400 Bad Request"},
      {"code but no state", "GET /callback?code=c HTTP/1.1\r\n\r\n", "400 Bad Request"},
      {"state of another attempt", "GET /callback?code=c&state=T HTTP/1.1\r\n\r\n", "400 Bad Request"},
      {"issuer kept", "GET /callback?code=c&state=S&iss=https%3A%2F%2Fas HTTP/1.1\r\n\r\n", "200 OK", true, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Verdict v = judge_request(c.head, "S");
    EXPECT_EQ(v.status_text, c.status);
    if (c.status == "404 Not Found") {
      EXPECT_TRUE(v.body.empty());
    } else {
      EXPECT_EQ(v.body, c.success_page ? success_page() : failure_page());
    }
    if (c.outcome.empty()) {
      EXPECT_FALSE(v.outcome);
    } else if (c.outcome == "ok") {
      ASSERT_TRUE(v.outcome && *v.outcome);
      EXPECT_EQ((*v.outcome)->code, "c");
      EXPECT_EQ((*v.outcome)->state, "S");
    } else {
      ASSERT_TRUE(v.outcome && !*v.outcome);
      EXPECT_EQ(v.outcome->error(), c.outcome);
    }
  }
  const Verdict with_iss = judge_request("GET /callback?code=c&state=S&iss=https%3A%2F%2Fas HTTP/1.1\r\n\r\n", "S");
  EXPECT_EQ((*with_iss.outcome)->iss, "https://as");
}

TEST(RedirectListener, HeadReaderAtEverySplit) {
  const std::string head = "GET /callback?code=c&state=S HTTP/1.1\r\nHost: x\r\n\r\n";
  for (std::size_t split = 0; split <= head.size(); ++split) {
    HeadReader r;
    auto first = r.feed(std::string_view(head).substr(0, split));
    if (split < head.size()) {
      EXPECT_EQ(first, HeadReader::State::need_more) << split;
      EXPECT_EQ(r.feed(std::string_view(head).substr(split)), HeadReader::State::complete) << split;
    } else {
      EXPECT_EQ(first, HeadReader::State::complete);
    }
  }
  HeadReader big;
  HeadReader::State s = HeadReader::State::need_more;
  std::size_t fed = 0;
  while (s == HeadReader::State::need_more && fed < 20000) {
    s = big.feed(std::string(1024, 'a'));
    fed += 1024;
  }
  EXPECT_EQ(s, HeadReader::State::too_large);
  EXPECT_EQ(fed, 17408u);  // a little more than 16384
}

// A browser of raw requests against the listener, on the test's strand.
asio::awaitable<std::string> request(std::uint16_t port, std::string raw, bool send_all = true) {
  tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
  if (!raw.empty()) co_await asio::async_write(s, asio::buffer(raw), asio::use_awaitable);
  if (!send_all) s.shutdown(tcp::socket::shutdown_send);
  std::string answer;
  auto [ec, n] = co_await asio::async_read(s, asio::dynamic_buffer(answer), asio::as_tuple(asio::use_awaitable));
  (void)ec;
  (void)n;
  co_return answer;
}

using Outcome = std::optional<std::expected<CallbackParams, std::string>>;

// The listener's loop for the attempt with state "S", its outcome kept in `out`.
asio::awaitable<void> serve_into(RedirectListener listener, std::chrono::milliseconds read_deadline,
                                 std::shared_ptr<Outcome> out) {
  *out = co_await await_redirect(std::move(listener), "S", read_deadline);
}

// Lets the listener's task (on the same strand) run until it has set its outcome.
template <class T>
asio::awaitable<void> until_set(const std::optional<T>& outcome) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (!outcome) {
    t.expires_after(5ms);
    co_await t.async_wait(asio::use_awaitable);
  }
}

TEST(RedirectListener, KeepsWaitingUntilThisAttemptsCallback) {
  runtime::block_on([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto listener = bind_redirect_listener(ex);
    EXPECT_TRUE(listener);
    if (!listener) co_return;
    const auto port = listener->port;
    EXPECT_EQ(redirect_uri_for(port), "http://127.0.0.1:" + std::to_string(port) + "/callback");
    auto result = std::make_shared<Outcome>();
    asio::co_spawn(ex, serve_into(*listener, listener_read_deadline, result), asio::detached);

    auto favicon = co_await request(port, "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(favicon.starts_with("HTTP/1.1 404 Not Found\r\n")) << favicon;
    EXPECT_NE(favicon.find("Content-Length: 0\r\n"), std::string::npos);
    auto early_close = co_await request(port, "GET /callback?code=c", false);
    EXPECT_TRUE(early_close.starts_with("HTTP/1.1 400 Bad Request\r\n")) << early_close;
    auto forged = co_await request(port, "GET /callback?code=evil&state=T HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(forged.starts_with("HTTP/1.1 400 Bad Request\r\n")) << forged;
    EXPECT_FALSE(*result);
    auto real = co_await request(port, "GET /callback?code=good&state=S HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(real.starts_with("HTTP/1.1 200 OK\r\n")) << real;
    EXPECT_NE(real.find("Content-Length: 470\r\n"), std::string::npos);
    co_await until_set(*result);
    EXPECT_TRUE(**result);
    if (**result) {
      EXPECT_EQ((**result)->code, "good");
    }
  }());
}

// An idle connection is dropped after the read deadline; the one after it is served. Both are open, the
// second with its whole request sent, before the listener runs: only the idle one waits for the deadline.
TEST(RedirectListener, DropsAnIdleConnectionAfterTheReadDeadline) {
  runtime::block_on([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto listener = bind_redirect_listener(ex);
    EXPECT_TRUE(listener);
    if (!listener) co_return;
    const tcp::endpoint at(asio::ip::address_v4::loopback(), listener->port);
    tcp::socket idle(ex);
    co_await idle.async_connect(at, asio::use_awaitable);
    tcp::socket real(ex);
    co_await real.async_connect(at, asio::use_awaitable);
    std::string raw = "GET /callback?code=good&state=S HTTP/1.1\r\n\r\n";
    co_await asio::async_write(real, asio::buffer(raw), asio::use_awaitable);

    auto result = std::make_shared<Outcome>();
    asio::co_spawn(ex, serve_into(*listener, 300ms, result), asio::detached);
    std::string dropped, answer;
    co_await asio::async_read(idle, asio::dynamic_buffer(dropped), asio::as_tuple(asio::use_awaitable));
    EXPECT_TRUE(dropped.starts_with("HTTP/1.1 400 Bad Request\r\n")) << dropped;
    co_await asio::async_read(real, asio::dynamic_buffer(answer), asio::as_tuple(asio::use_awaitable));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    co_await until_set(*result);
    EXPECT_TRUE(**result);
    if (**result) {
      EXPECT_EQ((**result)->code, "good");
    }
  }());
}

TEST(RedirectListener, EndsOnTheServersErrorAndClosesWhenDropped) {
  runtime::block_on([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto listener = bind_redirect_listener(ex);
    EXPECT_TRUE(listener);
    if (!listener) co_return;
    const auto port = listener->port;
    auto result = std::make_shared<Outcome>();
    asio::co_spawn(ex, serve_into(*listener, listener_read_deadline, result), asio::detached);
    auto denied = co_await request(port, "GET /callback?error=access_denied&state=S HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(denied.starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_NE(denied.find("Sign-in did not complete"), std::string::npos);
    co_await until_set(*result);
    EXPECT_EQ(**result, std::unexpected(std::string("authorization server returned access_denied")));
    listener->acceptor->close();
    listener->acceptor.reset();
    tcp::socket s(ex);
    auto [ec] = co_await s.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                         asio::as_tuple(asio::use_awaitable));
    EXPECT_TRUE(ec);  // the port is closed
  }());
}

}  // namespace
}  // namespace corvanelle::oauth
