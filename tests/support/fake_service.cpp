/*
 * Runs an in-process HTTP/1.1 test server on one io_context thread, optionally over TLS with a CA
 * and server certificate minted by OpenSSL at construction and written to a temporary directory.
 * The constructor binds the loopback acceptor and spawns the accept loop. Each connection
 * optionally sniffs its first byte to choose TLS, completes the handshake, then serves requests
 * one after another. Each request is logged under the mutex and wrapped in an Exchange whose
 * write, wait and reset primitives are bound to that stream. It then goes to the route table
 * (exact method, then "*") or to a 404. Routes, the log and the closed count are shared between
 * the test thread and the io thread through the mutex.
 */
#include "support/fake_service.hpp"
#include "support/loopback.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace corvanelle::test {
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Casts each char to unsigned char before std::tolower, which is undefined for negative values;
// header names are stored and compared in this lower-case form.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Codes not listed get the phrase "Status"; the status line is still well formed.
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// ---- throw-away certificates --------------------------------------------------------------------

struct Pem {
  std::string cert;
  std::string key;
};

// The memory BIO's data is not NUL-terminated, so the length comes from BIO_get_mem_data.
std::string to_pem(X509* x) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string to_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // Null cipher arguments write the key unencrypted, so the TLS context can load it without a
  // passphrase.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// The issuer and subject are set in the context so values like "hash" and "keyid" resolve against
// the right keys; OpenSSL rejecting the value throws.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) throw std::runtime_error("certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// With no issuer the certificate is self-signed: the issuer name is its own name and it is signed
// with its own key. Version value 2 means X.509 v3, which extensions require.
X509* make_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, long serial, bool ca,
                const std::vector<std::string>& hosts) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  // Valid from one hour in the past, tolerating small clock differences, to seven days ahead.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 7L * 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer != nullptr ? issuer : x;
  add_ext(x, signer, NID_subject_key_identifier, "hash");
  if (ca) {
    add_ext(x, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(x, signer, NID_authority_key_identifier, "keyid");
    add_ext(x, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(x, signer, NID_key_usage, "critical,digitalSignature");
    add_ext(x, signer, NID_ext_key_usage, "serverAuth");
    std::string san = "DNS:localhost,IP:127.0.0.1";
    for (const auto& h : hosts) san += ",DNS:" + h;
    add_ext(x, signer, NID_subject_alt_name, san);
  }
  X509_sign(x, issuer_key != nullptr ? issuer_key : key, EVP_sha256());
  return x;
}

struct Certificates {
  Pem ca;
  Pem server;
};

// CA serial 1 and server serial 2, both on P-256 keys; only the PEM strings survive, and every
// OpenSSL object is freed here.
Certificates make_certificates(const std::vector<std::string>& hosts) {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* server_key = EVP_EC_gen("P-256");
  X509* ca = make_cert(ca_key, "corvanelle test CA", nullptr, nullptr, 1, true, {});
  X509* server = make_cert(server_key, "localhost", ca, ca_key, 2, false, hosts);
  Certificates out{{to_pem(ca), to_pem(ca_key)}, {to_pem(server), to_pem(server_key)}};
  X509_free(server);
  X509_free(ca);
  EVP_PKEY_free(server_key);
  EVP_PKEY_free(ca_key);
  return out;
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace

// Stored names are already lower-case, so only the wanted name is lowered; with duplicate headers
// the first one wins.
std::optional<std::string> LoggedRequest::header(std::string_view name) const {
  const auto wanted = lower(name);
  for (const auto& [n, v] : headers) {
    if (n == wanted) return v;
  }
  return std::nullopt;
}

// ---- exchange helpers ---------------------------------------------------------------------------

asio::awaitable<bool> Exchange::head(int status, Headers headers, std::optional<std::size_t> content_length) {
  // Omitting content_length switches the exchange to chunked, which later chunk() and end() calls
  // read; close_after adds connection: close so the client expects the end.
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  for (const auto& [n, v] : headers) text += n + ": " + v + "\r\n";
  chunked = !content_length.has_value();
  if (chunked) {
    text += "transfer-encoding: chunked\r\n";
  } else {
    text += "content-length: " + std::to_string(*content_length) + "\r\n";
  }
  if (close_after) text += "connection: close\r\n";
  text += "\r\n";
  co_return co_await write_raw(std::move(text));
}

asio::awaitable<bool> Exchange::chunk(std::string data) {
  // Unchunked data goes out raw. An empty chunk is skipped because "0\r\n" would end the body
  // early. For 26 bytes the size line is "1a\r\n".
  if (!chunked) co_return co_await write_raw(std::move(data));
  if (data.empty()) co_return true;
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  co_return co_await write_raw(size + data + "\r\n");
}

// Writes the terminating zero-size chunk only in chunked mode; a fixed-length body needs no
// terminator.
asio::awaitable<bool> Exchange::end() {
  if (!chunked) co_return true;
  co_return co_await write_raw("0\r\n\r\n");
}

asio::awaitable<bool> Exchange::respond(int status, std::string body, Headers headers) {
  // The size is taken before the body is moved. A HEAD request still gets the real content-length
  // but no body bytes.
  const auto size = body.size();
  if (!co_await head(status, std::move(headers), size)) co_return false;
  if (request.method == "HEAD") co_return true;
  co_return co_await write_raw(std::move(body));
}

asio::awaitable<void> Exchange::sleep(Millis duration) {
  // as_tuple makes a cancelled or aborted wait return instead of throwing into the handler.
  asio::steady_timer timer(executor, duration);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> Exchange::stall() {
  // Once the client is gone, close_after makes the serve loop end this connection instead of
  // reading again.
  co_await wait_peer_close();
  close_after = true;
}

Handler reply(int status, std::string body, Headers headers) {
  // The captured body and headers are copied into each call, so one handler can answer any number
  // of requests.
  return [status, body = std::move(body), headers = std::move(headers)](Exchange& ex) -> asio::awaitable<void> {
    co_await ex.respond(status, body, headers);
  };
}

Handler redirect_to(int status, std::string location) {
  return [status, location = std::move(location)](Exchange& ex) -> asio::awaitable<void> {
    Headers headers;
    headers.emplace_back(std::string("location"), location);
    co_await ex.respond(status, std::string(), std::move(headers));
  };
}

// Pieces {100ms,"a"},{200ms,"bc"} send the chunked head, then "1\r\na\r\n" after 100 ms, then
// "2\r\nbc\r\n" after 200 more, then "0\r\n\r\n"; the first failed write stops it.
Handler drip(int status, std::vector<Drip> pieces, Headers headers) {
  return [status, pieces = std::move(pieces), headers = std::move(headers)](Exchange& ex) -> asio::awaitable<void> {
    if (!co_await ex.head(status, headers)) co_return;
    for (const auto& piece : pieces) {
      co_await ex.sleep(piece.delay);
      if (!co_await ex.chunk(piece.data)) co_return;
    }
    co_await ex.end();
  };
}

// ---- server -------------------------------------------------------------------------------------

struct FakeServiceImpl {
  FakeOptions options;
  // A concurrency hint of 1 matches the single thread that runs this context.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> tls;
  std::thread thread;
  std::uint16_t port = 0;
  std::filesystem::path dir;
  std::string ca_file, cert_file, key_file;

  // Guards routes, log and closed, which the test thread and the io thread both touch.
  mutable std::mutex mutex;
  std::map<std::pair<std::string, std::string>, Handler> routes;
  std::vector<LoggedRequest> log;
  std::size_t closed = 0;
  // Ids start at 1, so every logged request carries a non-zero connection_id.
  std::atomic<std::uint64_t> next_connection{1};

  // Returns a copy so the handler runs without the lock, while route() may replace the entry
  // meanwhile.
  std::optional<Handler> find(const std::string& method, const std::string& path) {
    std::lock_guard lock(mutex);
    if (auto it = routes.find({method, path}); it != routes.end()) return it->second;
    if (auto it = routes.find({"*", path}); it != routes.end()) return it->second;
    return std::nullopt;
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream, tcp::socket& socket, std::uint64_t id) {
    beast::flat_buffer buffer;
    bool peer_gone = false;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(64 * 1024 * 1024);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      // Only an orderly end, a reset or a TLS truncation counts as the client leaving; other read
      // errors end the connection uncounted.
      if (ec) {
        if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
            ec == asio::ssl::error::stream_truncated) {
          peer_gone = true;
        }
        break;
      }
      auto& req = parser.get();
      Exchange ex;
      ex.executor = co_await asio::this_coro::executor;
      ex.request.method = std::string(req.method_string());
      ex.request.target = std::string(req.target());
      // Cuts at the first '?'; without one, find gives npos and substr keeps the whole target.
      ex.request.path = ex.request.target.substr(0, ex.request.target.find('?'));
      for (const auto& field : req) ex.request.headers.emplace_back(lower(field.name_string()), std::string(field.value()));
      ex.request.body = req.body();
      ex.request.connection_id = id;
      // keep_alive() is false for "Connection: close" and for HTTP/1.0 without keep-alive, so the
      // reply's head then says connection: close.
      ex.close_after = !req.keep_alive();
      {
        // Logged before the handler runs, so a test sees the request even while its handler
        // stalls.
        std::lock_guard lock(mutex);
        log.push_back(ex.request);
      }
      bool reset_done = false;
      // The lambdas capture locals by reference; they stay valid because the handler is awaited
      // within this iteration.
      ex.write_raw = [&stream](std::string data) -> asio::awaitable<bool> {
        auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
        co_return !wec;
      };
      // Reads and discards until any error (end, reset or cancellation), then marks the peer gone
      // so the connection is counted as closed.
      ex.wait_peer_close = [&stream, &peer_gone]() -> asio::awaitable<void> {
        std::string scratch(1024, '\0');
        for (;;) {
          auto [rec, rn] = co_await stream.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
          if (rec) break;
        }
        peer_gone = true;
      };
      // Zero linger makes close() send RST instead of FIN; reset_done then skips any further
      // request on the dead socket.
      ex.reset = [&socket, &reset_done] {
        boost::system::error_code ignored;
        socket.set_option(asio::socket_base::linger(true, 0), ignored);
        socket.close(ignored);
        reset_done = true;
      };
      auto handler = find(ex.request.method, ex.request.path);
      if (handler) {
        Handler h = *handler;  // the copy outlives the coroutine it starts
        co_await h(ex);
      } else {
        co_await ex.respond(404, "not found");
      }
      if (reset_done || ex.close_after || peer_gone) break;
    }
    // Only endings caused by the client are counted for closed_connections().
    if (peer_gone) {
      std::lock_guard lock(mutex);
      ++closed;
    }
    boost::system::error_code ignored;
    // Errors are ignored because the socket may already be closed by reset().
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  asio::awaitable<void> connection(tcp::socket socket) {
    // fetch_add returns the previous value, so the first connection gets id 1.
    const auto id = next_connection.fetch_add(1);
    // Disables Nagle so small writes, such as dripped chunks, leave at once.
    socket.set_option(tcp::no_delay(true));
    bool use_tls = tls.has_value();
    if (use_tls && options.plain_too) {
      // A TLS connection starts with a handshake record (0x16); anything else is plain HTTP.
      unsigned char first = 0;
      // Peeking leaves the byte in place for the TLS handshake or the HTTP parser.
      auto [pec, pn] = co_await socket.async_receive(asio::buffer(&first, 1), tcp::socket::message_peek,
                                                     asio::as_tuple(asio::use_awaitable));
      // A client that closes before sending anything is dropped silently.
      if (pec || pn == 0) co_return;
      use_tls = first == 0x16;
    }
    if (use_tls) {
      // The stream holds the socket by reference, so serve() can still reach the raw socket for
      // reset and shutdown.
      asio::ssl::stream<tcp::socket&> stream(socket, *tls);
      auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
      // A failed handshake drops the connection without logging or counting it.
      if (ec) co_return;
      co_await serve(stream, socket, id);
    } else {
      co_await serve(socket, socket, id);
    }
  }

  // Every connection runs as its own detached coroutine on the same thread; an accept error, such
  // as a closed acceptor, ends the loop.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io, connection(std::move(socket)), asio::detached);
    }
  }
};

FakeService::FakeService(FakeOptions options) : impl_(std::make_unique<FakeServiceImpl>()) {
  auto& s = *impl_;
  s.options = std::move(options);
  if (s.options.tls) {
    auto certs = make_certificates(s.options.hosts);
    // mkdtemp fills in the XXXXXX in place, so templ then holds the created directory.
    char templ[] = "/tmp/corvanelle-fake-XXXXXX";
    if (mkdtemp(templ) == nullptr) throw std::runtime_error("mkdtemp");
    s.dir = templ;
    s.ca_file = (s.dir / "ca.pem").string();
    s.cert_file = (s.dir / "server.pem").string();
    s.key_file = (s.dir / "server.key").string();
    write_file(s.ca_file, certs.ca.cert);
    write_file(s.cert_file, certs.server.cert);
    write_file(s.key_file, certs.server.key);
    s.tls.emplace(asio::ssl::context::tls_server);
    // The chain holds only the server certificate; clients must trust ca_file to verify it.
    s.tls->use_certificate_chain(asio::buffer(certs.server.cert));
    s.tls->use_private_key(asio::buffer(certs.server.key), asio::ssl::context::pem);
  }
  // The port is stored before the io thread starts, so port() reads it without locking.
  s.port = listen_on_loopback(s.acceptor);
  // Spawned before run() so the context has work and does not return at once.
  asio::co_spawn(s.io, s.accept_loop(), asio::detached);
  // The thread uses impl by reference; the destructor joins it before impl is freed.
  s.thread = std::thread([&s] { s.io.run(); });
}

FakeService::~FakeService() {
  auto& s = *impl_;
  // stop() makes run() return without finishing pending coroutines; the join comes before the
  // directory is removed.
  s.io.stop();
  if (s.thread.joinable()) s.thread.join();
  std::error_code ignored;
  // The directory is empty for a plain server; removal errors are ignored.
  if (!s.dir.empty()) std::filesystem::remove_all(s.dir, ignored);
}

std::uint16_t FakeService::port() const { return impl_->port; }

std::string FakeService::base_url() const {
  // With TLS the URL names localhost, which the certificate's SAN always includes.
  return (impl_->tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(impl_->port);
}

void FakeService::route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  // operator[] replaces any handler already under the same method and path.
  impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

std::vector<LoggedRequest> FakeService::requests() const {
  std::lock_guard lock(impl_->mutex);
  // Returns a copy, so the caller can inspect it while the server keeps logging.
  return impl_->log;
}

std::size_t FakeService::closed_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->closed;
}

bool FakeService::wait_until(const std::function<bool(const FakeService&)>& predicate, Millis limit) const {
  // Re-evaluates the predicate against this service until it holds or the limit passes.
  return eventually([&] { return predicate(*this); }, limit);
}

const std::string& FakeService::ca_file() const { return impl_->ca_file; }
const std::string& FakeService::cert_file() const { return impl_->cert_file; }
const std::string& FakeService::key_file() const { return impl_->key_file; }

RefusedPort::RefusedPort() {
  // Binding to port 0 lets the kernel choose a free port, which getsockname then reports.
  fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  // Bound but never listening: connections to it are refused, and no one else can take the port meanwhile.
}

RefusedPort::~RefusedPort() {
  // Closing the descriptor releases the port for other users.
  if (fd >= 0) ::close(fd);
}

}  // namespace corvanelle::test
