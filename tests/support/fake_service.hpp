// An in-process HTTP/1.1 server for tests: 127.0.0.1 only, an ephemeral port, plain or TLS (with a
// throw-away CA made at run time), scripted routes and a log of every request it read. It stops when
// the object is destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "support/eventually.hpp"

namespace corvanelle::test {

namespace asio = boost::asio;
using Millis = std::chrono::milliseconds;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct LoggedRequest {
  std::string method;
  std::string target;   // as sent: path and query
  std::string path;     // without the query
  Headers headers;      // lower-case names, in order
  std::string body;
  std::uint64_t connection_id = 0;

  std::optional<std::string> header(std::string_view name) const;
};

// One request being answered. The helpers write HTTP/1.1 on the raw connection, so a handler can also
// lie (a short body, a reset, silence).
struct Exchange {
  LoggedRequest request;
  asio::any_io_executor executor;

  // Primitives, installed by the server.
  std::function<asio::awaitable<bool>(std::string)> write_raw;  // false once the peer is gone
  std::function<asio::awaitable<void>()> wait_peer_close;       // ends when the client closes or resets
  std::function<void()> reset;                                  // abortive close (RST)

  bool chunked = false;
  bool close_after = false;   // close the connection once the handler returns

  // Status line and headers; without a content length the body is chunked.
  asio::awaitable<bool> head(int status, Headers headers = {}, std::optional<std::size_t> content_length = std::nullopt);
  asio::awaitable<bool> chunk(std::string data);   // framed when chunked
  asio::awaitable<bool> end();                     // the last chunk when chunked
  asio::awaitable<bool> respond(int status, std::string body, Headers headers = {});
  asio::awaitable<void> sleep(Millis duration);
  // Silence until the client goes away (or the server stops).
  asio::awaitable<void> stall();
};

using Handler = std::function<asio::awaitable<void>(Exchange&)>;

// Ready-made handlers.
Handler reply(int status, std::string body, Headers headers = {});
Handler redirect_to(int status, std::string location);
struct Drip {
  Millis delay;
  std::string data;
};
// A chunked reply whose pieces each come after their delay.
Handler drip(int status, std::vector<Drip> pieces, Headers headers = {});

struct FakeOptions {
  bool tls = false;
  std::vector<std::string> hosts;   // extra names in the certificate ("localhost" and 127.0.0.1 always)
  bool plain_too = false;           // with tls: the same port also answers plain HTTP (told apart by the first byte)
};

struct FakeServiceImpl;

class FakeService {
 public:
  explicit FakeService(FakeOptions options = {});
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT" or "https://localhost:PORT".
  std::string base_url() const;
  std::string url(std::string_view path) const { return base_url() + std::string(path); }

  // Method "*" matches any method. Replaces an earlier route of the same key. Unknown routes answer 404.
  void route(std::string method, std::string path, Handler handler);

  std::vector<LoggedRequest> requests() const;
  std::size_t closed_connections() const;   // connections the client closed or reset
  // Waits (up to `limit`, which only ends a failing test) until the predicate over the log holds; true when it did.
  bool wait_until(const std::function<bool(const FakeService&)>& predicate, Millis limit = kPatience) const;

  // TLS material (empty paths for a plain server).
  const std::string& ca_file() const;
  const std::string& cert_file() const;
  const std::string& key_file() const;

 private:
  std::unique_ptr<FakeServiceImpl> impl_;
};

// A port on 127.0.0.1 that refuses connections while this object lives.
struct RefusedPort {
  RefusedPort();
  ~RefusedPort();
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;
  int fd = -1;
  std::uint16_t port = 0;
};

}  // namespace corvanelle::test
