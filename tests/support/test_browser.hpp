// The browser's part of a sign-in, played by a test: the authorization link is fetched without following
// redirects, then the redirect's Location (the loopback callback) is requested. No real browser is opened.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "fw/host.hpp"
#include "net/http.hpp"
#include "oauth/sign_in.hpp"
#include "runtime/runtime.hpp"

namespace corvanelle::test {

// Follows one authorization link; the status of the callback's answer goes to `callback_status` when given.
inline boost::asio::awaitable<void> browse(std::string link, std::shared_ptr<std::atomic<int>> callback_status) {
  net::ClientConfig config;
  config.redirect = net::NoRedirects{};
  auto client = net::build_client(config);
  if (!client) co_return;
  net::Request page;
  page.url = std::move(link);
  auto answer = co_await net::send(*client, std::move(page));
  if (!answer) co_return;
  auto location = net::find_header(answer->headers, "location");
  if (!location) co_return;
  net::Request callback;
  callback.url = std::string(*location);
  auto done = co_await net::send(*client, std::move(callback));
  if (done && callback_status) *callback_status = done->status;
}

// Starts following the link on a task of its own, as a real browser runs on its own.
inline void open_in_test_browser(std::string link, std::shared_ptr<std::atomic<int>> callback_status = nullptr) {
  boost::asio::co_spawn(runtime::task_executor(), browse(std::move(link), std::move(callback_status)),
                        boost::asio::detached);
}

// The sign-in's opener played by the test browser.
inline oauth::OpenBrowser test_browser() {
  return [](std::string link) {
    open_in_test_browser(std::move(link));
    return []() -> boost::asio::awaitable<std::expected<void, std::string>> { co_return std::expected<void, std::string>{}; }();
  };
}

// A host's opener (fw::Host::open_uri) played by the test browser: it answers at once, the link is followed
// beside it.
inline fw::Launch test_browser_launcher() {
  return [](std::string_view uri) -> std::expected<void, std::string> {
    open_in_test_browser(std::string(uri));
    return {};
  };
}

}  // namespace corvanelle::test
