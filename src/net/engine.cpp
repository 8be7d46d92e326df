/*
 * Runs the transfers of one client on a single worker thread. Other threads post start, resume and
 * remove commands under a mutex and wake the multi handle; the loop applies them, drives curl,
 * enforces deadlines and read timeouts, and hands buffered output to each transfer's channel.
 * curl's callbacks fill a per-transfer outbox with a Head, body chunks and a final End or error.
 * When the consumer falls behind, the write callback pauses the transfer, and a resume from the
 * consumer clears the block so the next hand-over retries and unpauses. Finished transfers give
 * back their curl handles at once but stay listed until their outbox is handed over.
 */
#include "net/engine.hpp"

#include <algorithm>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "http_syntax/http_syntax.hpp"

namespace corvanelle::net::detail {
namespace {

// At most this many reset easy handles are kept for reuse; any further ones are cleaned up.
constexpr std::size_t kSpareHandles = 8;

// This only queues the item; it reaches the consumer in hand_over on the engine thread.
void deliver(Transfer& t, Item item) { t.outbox.push_back(std::move(item)); }

// Leading spaces and tabs are stripped, and trailing CR and LF too, so header lines lose their
// line end.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Example: CURL_HTTP_VERSION_2_0 gives 20; an unknown value gives 0.
int version_number(long v) {
  switch (v) {
    case CURL_HTTP_VERSION_1_0: return 10;
    case CURL_HTTP_VERSION_1_1: return 11;
    case CURL_HTTP_VERSION_2_0: return 20;
    case CURL_HTTP_VERSION_3: return 30;
    default: return 0;
  }
}

void send_head(Transfer& t) {
  Head head;
  long code = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
  head.status = static_cast<std::uint16_t>(code);
  // The moved-from vector is cleared so that it is certainly empty for any later block.
  head.headers = std::move(t.block_headers);
  t.block_headers.clear();
  char* url = nullptr;
  curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &url);
  // When curl reports no effective URL, the spec's URL is used.
  head.effective_url = url ? url : t.spec.url;
  long version = 0;
  curl_easy_getinfo(t.easy, CURLINFO_HTTP_VERSION, &version);
  head.http_version = version_number(version);
  curl_easy_getinfo(t.easy, CURLINFO_LOCAL_PORT, &head.local_port);
  // Once head_sent is set, on_header ignores the remaining lines (trailers) and on_body does not
  // send a second Head.
  t.head_sent = true;
  deliver(t, std::move(head));
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  t.last_activity = Clock::now();
  if (t.head_sent) return len;  // trailers are not kept
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A status line starts a new block, dropping what an earlier block collected.
    t.block_headers.clear();
    return len;
  }
  // Only an exact "\r\n" or "\n" ends the block. A line of spaces is also empty after trimming but
  // is not the end.
  if (trim(line).empty() && (line == "\r\n" || line == "\n")) {
    long code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    // A 1xx block is discarded; any final status sends the Head, so its headers are those of the
    // last block.
    if (code >= 200) {
      send_head(t);
    } else {
      t.block_headers.clear();  // an interim reply (100, 103)
    }
    return len;
  }
  // A folded line is joined to the previous value with a space: "X: a" then "\tb" gives "a b". A
  // fold before any header is ignored.
  if ((line.front() == ' ' || line.front() == '\t') && !t.block_headers.empty()) {
    auto& last = t.block_headers.back().second;
    last += ' ';
    last += trim(line);
    return len;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  // Names are lowercased and values trimmed; a line without ':' is skipped.
  t.block_headers.emplace_back(http_syntax::ascii_lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  t.last_activity = Clock::now();
  // A body may arrive before the header block has ended; the Head is still sent first, so it
  // precedes every chunk.
  if (!t.head_sent) send_head(t);
  if (len == 0) return 0;
  if (t.blocked || t.outbox_bytes >= kBatchBytes) {
    // The consumer is behind: curl keeps these bytes and hands them over again after the resume.
    t.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // Consecutive chunks are merged into the last string item, so a batch holds few items.
  if (auto* last = t.outbox.empty() ? nullptr : std::get_if<std::string>(&t.outbox.back())) {
    last->append(data, len);
  } else {
    t.outbox.emplace_back(std::string(data, len));
  }
  t.outbox_bytes += len;
  return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
  auto& t = *static_cast<Transfer*>(user);
  // Only a change in the uploaded count refreshes last_activity; downloads refresh it in on_header
  // and on_body. Returning 0 lets curl go on.
  if (uploaded != t.last_upload) {
    t.last_upload = uploaded;
    t.last_activity = Clock::now();
  }
  return 0;
}

CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
  const auto* path = static_cast<const std::string*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  // Adds the file's certificates to the store of curl's OpenSSL context. A store that is missing,
  // or a file that does not load, fails the handshake with a CA-file error.
  if (store == nullptr || X509_STORE_load_file(store, path->c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

bool is_tls_code(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return true;
    default:
      return false;
  }
}

HttpError classify(CURLcode code, const Transfer& t) {
  // curl's error buffer is preferred when it holds text, since it is more specific than the
  // generic text for the code.
  std::string detail = t.error_buffer[0] != '\0' ? std::string(t.error_buffer) : std::string(curl_easy_strerror(code));
  const std::string sending = failure_text("sending request for", t.spec.url, detail);
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return Connect{sending};
    case CURLE_OPERATION_TIMEDOUT:
      // curl is given only a connect timeout; whole-request and read timeouts come from
      // check_timers. So curl's own timeout is reported as a connect timeout.
      return Timeout{TimeoutKind::connect, sending};
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return InvalidRequest{sending};
    default:
      break;
  }
  if (is_tls_code(code)) return Tls{sending};
  // Any other failure after the Head is reported as a body error.
  if (t.head_sent) return Body{failure_text("reading response body from", t.spec.url, detail)};
  return Other{sending};
}

bool is_method(std::string_view a, std::string_view b) { return a == b; }

// Opens curl's sockets when the client has an address filter: a refused address gets no socket, and curl
// goes on with the next address of the name.
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  const auto& t = *static_cast<const Transfer*>(user);
  // The address is turned into text for the filter; any family other than IPv4 and IPv6 is
  // refused.
  char text[INET6_ADDRSTRLEN] = {};
  const void* raw = nullptr;
  if (address->family == AF_INET) {
    raw = &reinterpret_cast<const sockaddr_in*>(&address->addr)->sin_addr;
  } else if (address->family == AF_INET6) {
    raw = &reinterpret_cast<const sockaddr_in6*>(&address->addr)->sin6_addr;
  }
  if (raw == nullptr || inet_ntop(address->family, raw, text, sizeof text) == nullptr ||
      !(*t.address_filter)(t.spec.host, text)) {
    return CURL_SOCKET_BAD;
  }
  // SOCK_CLOEXEC keeps the socket from being inherited by processes started with exec.
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

Engine::Engine(EngineSettings settings) : settings_(std::move(settings)) {
  multi_ = curl_multi_init();
  // The share handle lets all easy handles use one DNS cache and one set of TLS sessions.
  share_ = curl_share_init();
  if (share_ != nullptr) {
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  // curl reads this list whenever it picks a connection: it lives as long as the engine.
  for (const auto& entry : settings_.connect_to) connect_to_ = curl_slist_append(connect_to_, entry.c_str());
  if (multi_ != nullptr) {
    // HTTP/2 requests to the same host may share one connection as separate streams.
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
    if (settings_.max_idle_per_host) {
      // curl keeps one cache of idle connections per multi handle, not one per host.
      curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(*settings_.max_idle_per_host));
    }
    // The worker starts only when the multi handle was created.
    thread_ = std::thread([this] { run(); });
  }
}

Engine::~Engine() {
  {
    std::lock_guard lock(mutex_);
    // The flag is set under the same mutex that run reads it under. The wakeup breaks the poll,
    // and the join ensures the worker is gone before transfers_ is touched below.
    stop_ = true;
  }
  if (multi_ != nullptr) curl_multi_wakeup(multi_);
  if (thread_.joinable()) thread_.join();
  for (auto& [id, t] : transfers_) {
    if (t->easy != nullptr) {
      curl_multi_remove_handle(multi_, t->easy);
      curl_easy_cleanup(t->easy);
      t->easy = nullptr;
    }
    if (t->mime != nullptr) curl_mime_free(t->mime);
    if (t->header_list != nullptr) curl_slist_free_all(t->header_list);
  }
  transfers_.clear();
  for (CURL* e : spare_) curl_easy_cleanup(e);
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
  if (share_ != nullptr) curl_share_cleanup(share_);
  if (connect_to_ != nullptr) curl_slist_free_all(connect_to_);
}

std::uint64_t Engine::start(std::shared_ptr<Transfer> transfer) {
  // The id is given out on the caller's thread, so the caller can post resume or remove for it at
  // once, even before the start is applied.
  const auto id = next_id_.fetch_add(1);
  transfer->id = id;
  post(StartCmd{std::move(transfer)});
  return id;
}

void Engine::resume(std::uint64_t id) { post(ResumeCmd{id}); }
void Engine::remove(std::uint64_t id) { post(RemoveCmd{id}); }

void Engine::post(Command command) {
  {
    std::lock_guard lock(mutex_);
    // The wakeup comes after the lock is released; it makes the worker's poll return and pick up
    // the command.
    commands_.push_back(std::move(command));
  }
  curl_multi_wakeup(multi_);
}

void Engine::run() {
  std::vector<Command> commands;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stop_) return;
      // Swapping takes the whole queue while holding the lock only briefly.
      commands.swap(commands_);
    }
    for (auto& c : commands) handle(c);
    commands.clear();

    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    // Only completion messages matter; CURLINFO_PRIVATE gives back the Transfer pointer set in
    // add.
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
      if (t != nullptr) finish(*t, msg->data.result);
    }

    const auto next = check_timers();
    const bool more = hand_over_all();
    // The loop polls again at once when an unpause produced data; otherwise it waits up to 1 s or
    // until the nearest timer. Example: a deadline 250.3 ms away is rounded up to 251 ms.
    long wait_ms = more ? 0 : 1000;
    if (next && !more) {
      const auto until = std::chrono::ceil<Millis>(*next - Clock::now()).count();
      wait_ms = std::clamp<long>(static_cast<long>(until), 0, wait_ms);
    }
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait_ms), nullptr);
  }
}

void Engine::handle(Command& command) {
  if (auto* start = std::get_if<StartCmd>(&command)) {
    add(std::move(start->transfer));
  } else if (auto* resume = std::get_if<ResumeCmd>(&command)) {
    // The consumer made room: the next hand-over tries again (and unpauses the transfer).
    if (auto it = transfers_.find(resume->id); it != transfers_.end()) it->second->blocked = false;
  } else if (auto* remove = std::get_if<RemoveCmd>(&command)) {
    drop(remove->id);
  }
}

void Engine::add(std::shared_ptr<Transfer> transfer) {
  Transfer& t = *transfer;
  CURL* e = nullptr;
  // A spare handle keeps the buffers of its earlier use; a new one is created only when none is
  // left.
  if (!spare_.empty()) {
    e = spare_.back();
    spare_.pop_back();
  } else {
    e = curl_easy_init();
  }
  if (e == nullptr) {
    // Even a transfer that failed to start is listed, so its error reaches the consumer through
    // the normal hand-over.
    transfers_[t.id] = std::move(transfer);
    fail(t, Other{failure_text("sending request for", t.spec.url, "cannot create a transfer")});
    return;
  }
  t.easy = e;
  t.last_activity = Clock::now();
  curl_easy_setopt(e, CURLOPT_URL, t.spec.url.c_str());
  // PRIVATE lets run map a completion message back to its Transfer.
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_buffer);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  if (share_ != nullptr) curl_easy_setopt(e, CURLOPT_SHARE, share_);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()));
  // The idle limit is rounded up to whole seconds, never below 1: 1500 ms gives 2 s and 0 gives 1
  // s.
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN,
                   std::max<long>(1, static_cast<long>(std::chrono::ceil<std::chrono::seconds>(settings_.pool_idle_timeout).count())));
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, settings_.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  // Waiting for a connection to show whether it multiplexes only makes sense where HTTP/2 can be negotiated
  // (TLS): over plain HTTP it would hold every further request to the host until the first one is answered.
  if (settings_.http2 && t.spec.url.starts_with("https://")) curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // curl follows no redirects; open_stream does that itself.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // Response headers of a proxy CONNECT never reach on_header.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  if (settings_.ca_file) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &*settings_.ca_file);
  }

  const std::string& method = t.spec.method;
  bool custom = true;
  // Examples: GET and HEAD without a body use curl's own options; PUT with a JSON body uses
  // POSTFIELDS plus a custom "PUT". POST with a body stays a plain POST, and DELETE without a body
  // gets only the custom method.
  if (std::holds_alternative<NoBody>(t.spec.body)) {
    if (is_method(method, "GET")) {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
      custom = false;
    } else if (is_method(method, "HEAD")) {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
      custom = false;
    } else if (is_method(method, "POST") || is_method(method, "PUT") || is_method(method, "PATCH")) {
      // An empty body still announces its length, which some servers insist on.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
    }
  } else if (auto* bytes = std::get_if<BytesBody>(&t.spec.body)) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes->bytes.size()));
    // curl does not copy POSTFIELDS data, so the body stays in the Transfer's spec for as long as
    // the transfer runs.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, bytes->bytes.data());
  } else if (auto* json = std::get_if<JsonBody>(&t.spec.body)) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json->text.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, json->text.data());
  } else if (auto* form = std::get_if<MultipartBody>(&t.spec.body)) {
    // The mime structure belongs to the transfer and is freed in release or in the destructor.
    t.mime = curl_mime_init(e);
    for (const auto& part : form->parts) {
      curl_mimepart* p = curl_mime_addpart(t.mime);
      curl_mime_name(p, part.name.c_str());
      curl_mime_data(p, part.bytes.data(), part.bytes.size());
      if (part.filename) curl_mime_filename(p, part.filename->c_str());
      if (part.content_type) curl_mime_type(p, part.content_type->c_str());
    }
    curl_easy_setopt(e, CURLOPT_MIMEPOST, t.mime);
  }
  if (custom && !is_method(method, "POST")) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (custom && is_method(method, "POST") && std::holds_alternative<NoBody>(t.spec.body)) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
  }

  // The header list belongs to the transfer and is freed the same way.
  for (const auto& line : t.spec.header_lines) t.header_list = curl_slist_append(t.header_list, line.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
  if (connect_to_ != nullptr) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to_);
  if (settings_.address_filter) {
    // The filter lives in settings_, which outlives every transfer of the engine.
    t.address_filter = &settings_.address_filter;
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
  }

  const auto id = t.id;
  // The transfer is listed before it is added to curl, so a failed add can be reported through
  // fail and the hand-over.
  transfers_[id] = std::move(transfer);
  const CURLMcode rc = curl_multi_add_handle(multi_, e);
  if (rc != CURLM_OK) {
    auto& tr = *transfers_[id];
    fail(tr, Other{failure_text("sending request for", tr.spec.url, curl_multi_strerror(rc))});
  }
}

void Engine::finish(Transfer& t, int code) {
  if (code == CURLE_OK) {
    // A success that produced no headers still delivers a Head before the End, so consumers always
    // see a Head first.
    if (!t.head_sent) send_head(t);
    deliver(t, End{});
  } else {
    deliver(t, classify(static_cast<CURLcode>(code), t));
  }
  // Released after the hand-over, so that the consumer hears of the end first; listed until it has all.
  t.finished = true;
}

void Engine::fail(Transfer& t, HttpError error) {
  deliver(t, std::move(error));
  t.finished = true;
}

void Engine::release(Transfer& t) {
  // release checks each resource for null first, so it can run more than once on the same
  // transfer.
  if (t.easy != nullptr) {
    curl_multi_remove_handle(multi_, t.easy);
    // A reset handle keeps its buffers for the next transfer (the connections live in the multi handle).
    if (spare_.size() < kSpareHandles) {
      // curl_multi_remove_handle comes first; only then is the handle reset and kept for reuse.
      curl_easy_reset(t.easy);
      spare_.push_back(t.easy);
    } else {
      curl_easy_cleanup(t.easy);
    }
    t.easy = nullptr;
  }
  if (t.mime != nullptr) {
    curl_mime_free(t.mime);
    t.mime = nullptr;
  }
  if (t.header_list != nullptr) {
    curl_slist_free_all(t.header_list);
    t.header_list = nullptr;
  }
  t.finished = true;
}

void Engine::drop(std::uint64_t id) {
  auto it = transfers_.find(id);
  if (it == transfers_.end()) return;
  // keep holds the Transfer while it is released and erased. The cleared outbox means nothing more
  // is handed over.
  auto keep = it->second;
  release(*keep);
  keep->outbox.clear();
  transfers_.erase(it);
}

bool Engine::hand_over(Transfer& t) {
  // A blocked transfer waits for a resume command; an empty outbox has nothing to send.
  if (t.outbox.empty() || t.blocked) return true;
  // The flag goes up before the attempt, so a consumer that empties the channel after a failed attempt
  // always sees it and asks for a resume.
  t.wants_resume.store(true);
  // A failed try_send marks the transfer blocked; hand_over is not retried until the consumer's
  // resume clears that flag.
  if (!t.channel.try_send(boost::system::error_code{}, std::move(t.outbox))) {
    t.blocked = true;
    return false;
  }
  // On success the flag is lowered, so the consumer asks for no resume.
  t.wants_resume.store(false);
  t.outbox = Batch{};
  t.outbox_bytes = 0;
  return true;
}

// Hands every transfer's outbox over, drops finished transfers that have nothing left, and unpauses those
// whose consumer has room again. True when an unpaused transfer at once produced more to hand over.
bool Engine::hand_over_all() {
  bool more = false;
  for (auto it = transfers_.begin(); it != transfers_.end();) {
    Transfer& t = *it->second;
    hand_over(t);
    if (t.finished) {
      // A finished transfer releases its curl handle at once but stays listed until the consumer
      // has taken all of its items.
      release(t);
      if (t.outbox.empty()) {
        it = transfers_.erase(it);
        continue;
      }
    } else if (t.paused && !t.blocked && t.outbox.empty()) {
      t.paused = false;
      t.last_activity = Clock::now();
      curl_easy_pause(t.easy, CURLPAUSE_CONT);  // may deliver the held bytes at once
      more = more || !t.outbox.empty();
    }
    ++it;
  }
  return more;
}

std::optional<Clock::time_point> Engine::check_timers() {
  const auto now = Clock::now();
  std::optional<Clock::time_point> next;
  std::vector<std::pair<std::uint64_t, TimeoutKind>> expired;
  auto consider = [&](Clock::time_point at) {
    if (!next || at < *next) next = at;
  };
  for (auto& [id, tp] : transfers_) {
    Transfer& t = *tp;
    // Finished transfers need no timers.
    if (t.finished) continue;
    if (t.spec.deadline) {
      if (now >= *t.spec.deadline) {
        expired.emplace_back(id, TimeoutKind::whole_request);
        continue;
      }
      consider(*t.spec.deadline);
    }
    // Paused or blocked transfers are waiting on the consumer and are exempt. Example: with a 30 s
    // read timeout and the last activity at t, the transfer expires at t + 30 s.
    if (t.spec.read_timeout && !t.paused && !t.blocked) {
      const auto at = t.last_activity + *t.spec.read_timeout;
      if (now >= at) {
        expired.emplace_back(id, TimeoutKind::read);
        continue;
      }
      consider(at);
    }
  }
  // Expired transfers are collected first and failed here. Each is looked up again by id.
  for (auto [id, kind] : expired) {
    auto it = transfers_.find(id);
    if (it == transfers_.end()) continue;
    Transfer& t = *it->second;
    std::string message;
    // A read timeout before the Head means no answer came, and it is reported as a sending
    // failure.
    if (kind == TimeoutKind::whole_request) {
      message = failure_text("sending request for", t.spec.url, "operation timed out");
    } else if (t.head_sent) {
      message = failure_text("reading response body from", t.spec.url, "read timed out");
    } else {
      message = failure_text("sending request for", t.spec.url, "timed out waiting for the response");
    }
    // fail marks the transfer finished; hand_over_all, which run calls right after, delivers the
    // error and releases the handle.
    fail(t, Timeout{kind, std::move(message)});
  }
  return next;
}

}  // namespace corvanelle::net::detail
