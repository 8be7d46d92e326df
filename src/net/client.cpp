// Building clients, preparing requests, following redirects and reading replies.
#include <algorithm>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include "net/engine.hpp"
#include "http_syntax/http_syntax.hpp"
#include "net/http.hpp"
#include "net/loopback.hpp"
#include "runtime/cancel.hpp"

namespace corvanelle::net {
namespace {

using http_syntax::equals_ignoring_ascii_case;

// True when any header's name matches, ignoring ASCII case.
bool has_header(const std::vector<Header>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const Header& h) { return equals_ignoring_ascii_case(h.name, name); });
}

void remove_headers(std::vector<Header>& headers, std::initializer_list<std::string_view> names) {
  // Drops every header whose name matches any of the names, ignoring case; erase_if keeps the
  // remaining headers in their order.
  std::erase_if(headers, [&](const Header& h) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return equals_ignoring_ascii_case(h.name, n); });
  });
}

// A resolve seam's target ("address", "address:port", "[v6]" or "[v6]:port") on this machine.
bool is_loopback_target(std::string_view target) {
  const bool bracketed = target.starts_with('[');
  const auto end = bracketed ? target.find(']') : target.find(':');
  const auto host = end == std::string_view::npos ? target : target.substr(0, bracketed ? end + 1 : end);
  return is_loopback_host(host, LoopbackNames::localhost);
}

// url is curl's serialised form of the parsed URL; port is always filled in, with the scheme's
// default when none is written.
struct UrlParts {
  std::string url;
  std::string scheme;
  std::string host;
  std::string port;
};

// Parses (and, with a base, resolves) a URL with curl's own parser, so that what we check is what curl sends.
std::expected<UrlParts, std::string> parse_url(const std::string& text, const std::string* base = nullptr) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::unexpected("out of memory");
  struct Free {
    CURLU* u;
    ~Free() { curl_url_cleanup(u); }
  } guard{u};
  // Setting the base first, then the text on the same handle, makes curl resolve a relative
  // reference (such as a Location "/next") against the base.
  if (base != nullptr) {
    if (auto rc = curl_url_set(u, CURLUPART_URL, base->c_str(), 0); rc != CURLUE_OK) return std::unexpected(curl_url_strerror(rc));
  }
  if (auto rc = curl_url_set(u, CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) return std::unexpected(curl_url_strerror(rc));
  UrlParts parts;
  auto get = [&](CURLUPart part, std::string& out, unsigned flags) -> bool {
    char* value = nullptr;
    if (curl_url_get(u, part, &value, flags) != CURLUE_OK) return false;
    out = value;
    curl_free(value);
    return true;
  };
  if (!get(CURLUPART_URL, parts.url, 0)) return std::unexpected("cannot serialise the url");
  get(CURLUPART_SCHEME, parts.scheme, 0);
  if (!get(CURLUPART_HOST, parts.host, 0)) return std::unexpected("no host in url");
  get(CURLUPART_PORT, parts.port, CURLU_DEFAULT_PORT);
  if (parts.scheme != "http" && parts.scheme != "https") return std::unexpected("unsupported scheme " + parts.scheme);
  return parts;
}

bool is_redirect_status(std::uint16_t status) {
  // Any other status, 304 included, is handed back to the caller as the response.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string header_line(const Header& h) {
  // curl drops a header given as "name:"; "name;" sends it with an empty value.
  if (h.value.empty()) return h.name + ";";
  return h.name + ": " + h.value;
}

std::expected<void, HttpError> validate(const Request& request) {
  // Checks stop at the first failure. Only names and types are validated, never body bytes.
  if (!is_valid_token(request.method)) {
    return std::unexpected(InvalidRequest{"invalid http method '" + request.method + "': invalid HTTP method"});
  }
  for (const auto& h : request.headers) {
    if (!is_valid_token(h.name)) return std::unexpected(InvalidRequest{"invalid header name '" + h.name + "'"});
    // The value is left out of the message: it may be a credential.
    if (!is_valid_header_value(h.value)) return std::unexpected(InvalidRequest{"invalid header value for '" + h.name + "'"});
  }
  // The view has length 3 so that the NUL is in the set; a plain literal would end at it.
  // Multipart names and filenames reject CR, LF and NUL.
  auto bad_text = [](std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; };
  if (auto* bytes = std::get_if<BytesBody>(&request.body); bytes && !is_valid_header_value(bytes->content_type)) {
    return std::unexpected(InvalidRequest{"invalid content type of the request body"});
  }
  if (auto* form = std::get_if<MultipartBody>(&request.body)) {
    for (const auto& part : form->parts) {
      if (bad_text(part.name) || (part.filename && bad_text(*part.filename)) ||
          (part.content_type && !is_valid_header_value(*part.content_type))) {
        return std::unexpected(InvalidRequest{"invalid multipart part '" + part.name + "'"});
      }
    }
  }
  return {};
}

// Order: request headers first, then default headers the request does not override, then
// user-agent, accept, content-type and Expect fallbacks. A "name:" line (see header_line) makes
// curl send no such header.
std::vector<std::string> header_lines(const detail::Engine& engine, const Request& request) {
  const ClientConfig& config = engine.config;
  std::vector<std::string> lines;
  for (const auto& h : request.headers) lines.push_back(header_line(h));
  for (const auto& h : config.default_headers) {
    if (!has_header(request.headers, h.name)) lines.push_back(header_line(h));
  }
  if (!has_header(request.headers, "user-agent") && !has_header(config.default_headers, "user-agent")) {
    // An empty configured user agent yields "User-Agent:", so curl sends no User-Agent at all
    // rather than its own.
    lines.push_back(config.user_agent.empty() ? std::string("User-Agent:") : "user-agent: " + config.user_agent);
  }
  if (!has_header(request.headers, "accept") && !has_header(config.default_headers, "accept")) {
    lines.push_back("accept: */*");
  }
  const bool own_type = has_header(request.headers, "content-type");
  if (auto* bytes = std::get_if<BytesBody>(&request.body)) {
    // An explicit content-type header in the request always wins. A multipart body gets no line
    // here, so curl's own multipart type (with its boundary) stays.
    if (!own_type) lines.push_back(bytes->content_type.empty() ? std::string("Content-Type:") : "content-type: " + bytes->content_type);
  } else if (std::holds_alternative<JsonBody>(request.body)) {
    if (!own_type) lines.push_back("content-type: application/json");
  } else if (std::holds_alternative<NoBody>(request.body)) {
    if (!own_type) lines.push_back("Content-Type:");
  }
  // Any body gets "Expect:", so curl sends no Expect header with the upload.
  if (!std::holds_alternative<NoBody>(request.body)) lines.push_back("Expect:");
  return lines;
}

// A redirect that is not followed, for whatever reason.
Redirect redirect_failure(std::string_view url, std::string_view why) {
  // The text reads "error following redirect for url (<redacted url>): <why>", which
  // innermost_error_text later splits.
  return Redirect{detail::failure_text("following redirect for", url, why)};
}

RedirectAction ask_policy(const RedirectPolicy& policy, const RedirectAttempt& attempt) {
  // NoRedirects, and a policy function that is empty, both give Stop. open_stream then returns the
  // redirect response itself.
  if (std::holds_alternative<StandardRedirects>(policy)) return standard_redirect_policy(attempt);
  if (auto* fn = std::get_if<RedirectPolicyFn>(&policy); fn && *fn) return (*fn)(attempt);
  return Stop{};
}

// The request for the next hop: 301/302/303 turn every method other than GET and HEAD into a GET without
// body; credentials, cookies and every header marked sensitive stay behind when the scheme, the host or the
// port changes.
void rewrite_for_redirect(Request& request, std::uint16_t status, const UrlParts& from, const UrlParts& to) {
  if (status == 301 || status == 302 || status == 303) {
    // GET and HEAD keep their method, but even they lose the body and the body headers. 307 and
    // 308 keep both the method and the body.
    if (request.method != "GET" && request.method != "HEAD") request.method = "GET";
    request.body = NoBody{};
    remove_headers(request.headers, {"content-type", "content-length", "transfer-encoding", "content-encoding"});
  }
  if (!equals_ignoring_ascii_case(from.scheme, to.scheme) || !equals_ignoring_ascii_case(from.host, to.host) ||
      from.port != to.port) {
    remove_headers(request.headers, {"authorization", "cookie", "cookie2", "proxy-authorization", "www-authenticate"});
    // Also removes any caller header marked sensitive, whatever its name.
    std::erase_if(request.headers, [](const Header& h) { return h.sensitive; });
  }
  request.url = to.url;
}

}  // namespace

namespace detail {

// Consumer side of one transfer, shared by open_stream and the StreamingResponse that takes it
// over. Its destructor abandons the transfer, so dropping a response stops the download in the
// engine.
struct StreamState {
  StreamState(Client c, std::shared_ptr<Transfer> t, const runtime::CancelReceiver* flag)
      : client(std::move(c)), transfer(std::move(t)) {
    if (flag != nullptr) cancel = *flag;
  }
  ~StreamState() { abandon(); }
  StreamState(const StreamState&) = delete;
  StreamState& operator=(const StreamState&) = delete;

  void abandon() {
    // done makes abandon idempotent. It is also set without posting when the engine has already
    // finished the transfer, so no redundant remove is sent.
    if (!done) {
      done = true;
      client.engine->remove(transfer->id);
    }
  }

  // The next item of the transfer; nullopt when the cancellation flag went up first, or when the waiting task
  // itself was cancelled (aborted): the transfer is then abandoned, not left running.
  asio::awaitable<std::optional<Item>> receive() {
    // The flag is checked before buffered items too, so a cancellation takes effect even while the
    // inbox still holds data.
    if (cancel && cancel->is_cancelled()) co_return std::nullopt;
    if (next < inbox.size()) co_return std::move(inbox[next++]);
    std::tuple<boost::system::error_code, Batch> result;
    if (cancel) {
      // race yields nothing when the cancellation wins, and the result is then nullopt.
      auto raced = co_await runtime::race(transfer->channel.async_receive(asio::as_tuple(asio::use_awaitable)), *cancel);
      if (!raced) co_return std::nullopt;
      result = std::move(*raced);
    } else {
      result = co_await transfer->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    }
    // The engine raises wants_resume before each channel send. Clearing it here after a receive,
    // and posting a resume, lets a transfer blocked on a full channel be retried. The exchange
    // sends at most one resume per rise.
    if (transfer->wants_resume.exchange(false)) client.engine->resume(transfer->id);
    auto& [ec, batch] = result;
    if (ec == asio::experimental::error::channel_cancelled || ec == asio::error::operation_aborted) co_return std::nullopt;
    // The engine never sends an empty outbox, so an empty batch is reported as a failure of the
    // stream.
    if (ec || batch.empty()) {
      const std::string why = ec ? ec.message() : std::string("empty hand-over");
      co_return Item{Other{failure_text("reading response from", transfer->spec.url, why)}};
    }
    inbox = std::move(batch);
    next = 0;
    co_return std::move(inbox[next++]);
  }

  Client client;
  std::shared_ptr<Transfer> transfer;
  // Items are handed out from next onward; the channel is awaited again only once all are used.
  Batch inbox;            // the last hand-over, taken item by item
  std::size_t next = 0;
  std::optional<runtime::CancelReceiver> cancel;
  bool done = false;
  // Total size of the body chunks handed out so far, checked against max_body_size in next_chunk.
  std::uint64_t received = 0;
  std::optional<std::uint64_t> max_body_size;
};

}  // namespace detail

// ---- errors -------------------------------------------------------------------------------------

std::string display(const HttpError& error) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, Cancelled>) {
          // Only Cancelled gets a fallback text, and only when its message is empty.
          return e.message.empty() ? std::string("request cancelled") : e.message;
        } else {
          return e.message;
        }
      },
      error);
}

std::string innermost_error_text(const HttpError& error) {
  std::string text = display(error);
  // The cause of a failure_text is the innermost text.
  if (text.starts_with("error ")) {
    const auto url = text.find(" url (");
    if (url != std::string::npos) {
      const auto end = text.find("): ", url);
      if (end != std::string::npos) return text.substr(end + 3);
    }
  }
  return text;
}

std::string display(const ClientError& error) { return error.message; }

namespace detail {

std::string failure_text(std::string_view doing, std::string_view url, std::string_view cause) {
  // The URL is redacted before it is embedded, so user info and query never reach an error
  // message.
  return fmt::format("error {} url ({}): {}", doing, redact_url(url), cause);
}

}  // namespace detail

std::string redact_url(std::string_view url) {
  std::string_view rest = url;
  std::string out;
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos &&
                                            rest.substr(0, scheme).find_first_of("/?#@") == std::string_view::npos) {
    out.append(rest.substr(0, scheme + 3));
    rest.remove_prefix(scheme + 3);
    // The authority ends at the path, the query or the fragment; its user info at its last '@'.
    std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
    rest.remove_prefix(authority.size());
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    out.append(authority);
  }
  out.append(rest.substr(0, rest.find_first_of("?#")));
  return out;
}

// ---- headers ------------------------------------------------------------------------------------

bool is_valid_token(std::string_view text) { return http_syntax::is_token(text); }

bool is_valid_header_value(std::string_view value) { return http_syntax::is_header_value(value); }

std::optional<std::string_view> find_header(const ResponseHeaders& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (equals_ignoring_ascii_case(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// ---- redirects ----------------------------------------------------------------------------------

RedirectAction standard_redirect_policy(const RedirectAttempt& attempt) {
  // previous holds the first URL plus every hop followed. The eleventh redirect sees 11 entries
  // and fails, so at most 10 are followed.
  if (attempt.previous.size() > 10) return RedirectFailure{"too many redirects"};
  return Follow{};
}

// ---- clients ------------------------------------------------------------------------------------

void global_init() {
  static std::once_flag once;
  // call_once runs curl's global init once per process, even when clients are built from several
  // threads at once.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::expected<Client, ClientError> build_client(ClientConfig config) {
  global_init();
  for (const auto& h : config.default_headers) {
    if (!is_valid_token(h.name) || !is_valid_header_value(h.value)) {
      return std::unexpected(ClientError{"invalid default header '" + h.name + "'"});
    }
  }
  if (!is_valid_header_value(config.user_agent)) return std::unexpected(ClientError{"invalid user agent"});

  detail::EngineSettings settings;
  settings.connect_timeout = config.connect_timeout;
  settings.pool_idle_timeout = config.pool_idle_timeout;
  settings.max_idle_per_host = config.max_idle_per_host;
  settings.http2 = config.http2;
  settings.ca_file = config.ca_file;
  settings.address_filter = config.address_filter;
  for (const auto& [from, to] : config.resolve) {
    // "host:port" -> "address" or "address:port"; only loopback targets are accepted.
    const auto colon = from.rfind(':');
    // from needs a ':' that is not its first character, such as "example.test:443". The target
    // must be a loopback address.
    if (colon == std::string::npos || colon == 0 || !is_loopback_target(to)) {
      return std::unexpected(ClientError{"invalid resolve entry '" + from + "' -> '" + to + "'"});
    }
    std::string target = to;
    if (target.find(':') == std::string::npos || (target.starts_with('[') && target.ends_with(']'))) target += ":";
    settings.connect_to.push_back(from + ":" + target);
  }

  auto engine = std::make_shared<detail::Engine>(std::move(settings));
  if (!engine->running()) return std::unexpected(ClientError{"cannot initialise the http engine"});
  // The config is stored in the engine, where header_lines and open_stream read its defaults, user
  // agent, redirect policy and read timeout.
  engine->config = std::move(config);
  return Client{std::move(engine)};
}

const ClientConfig& client_config(const Client& client) { return client.engine->config; }

// ---- requests -----------------------------------------------------------------------------------

asio::awaitable<std::expected<StreamingResponse, HttpError>> open_stream(const Client& client, Request request,
                                                                         const runtime::CancelReceiver* cancel) {
  if (!client.engine) co_return std::unexpected(InvalidRequest{"no http client"});
  if (auto ok = validate(request); !ok) co_return std::unexpected(ok.error());
  auto current = parse_url(request.url);
  if (!current) {
    co_return std::unexpected(InvalidRequest{"invalid url '" + redact_url(request.url) + "': " + current.error()});
  }
  // The cancellation is checked only after validation, so an invalid request is reported as
  // invalid even when already cancelled.
  if (cancel != nullptr && cancel->is_cancelled()) co_return std::unexpected(Cancelled{"request cancelled"});

  const auto& engine = *client.engine;
  const auto& policy = engine.config.redirect;
  // With NoRedirects no later hop needs the body, so it is moved into the spec. Otherwise each hop
  // gets a copy.
  const bool may_follow = !std::holds_alternative<NoRedirects>(policy);
  std::optional<detail::Clock::time_point> deadline;
  // The deadline is fixed once, so one request timeout covers every redirect hop together.
  if (request.timeout) deadline = detail::Clock::now() + *request.timeout;
  auto executor = co_await asio::this_coro::executor;
  std::vector<std::string> visited{current->url};

  for (;;) {
    detail::TransferSpec spec;
    spec.method = request.method;
    spec.url = current->url;
    spec.host = current->host;
    spec.header_lines = header_lines(engine, request);
    spec.body = may_follow ? request.body : std::move(request.body);
    spec.deadline = deadline;
    spec.read_timeout = engine.config.read_timeout;
    auto transfer = std::make_shared<detail::Transfer>(executor, std::move(spec));
    client.engine->start(transfer);
    // The state is made right after the start, so every early return below removes the transfer
    // through its destructor or abandon.
    auto state = std::make_shared<detail::StreamState>(client, transfer, cancel);
    state->max_body_size = request.max_body_size;

    detail::Head head;
    // The first item must be the Head. An error, or any other item first, ends the request, and
    // the state is marked done because the engine has finished that transfer.
    for (;;) {
      auto item = co_await state->receive();
      if (!item) co_return std::unexpected(Cancelled{"request cancelled"});
      if (auto* h = std::get_if<detail::Head>(&*item)) {
        head = std::move(*h);
        break;
      }
      if (auto* e = std::get_if<HttpError>(&*item)) {
        state->done = true;
        co_return std::unexpected(std::move(*e));
      }
      state->done = true;
      co_return std::unexpected(Other{detail::failure_text("sending request for", current->url, "no response head")});
    }

    const auto location = find_header(head.headers, "location");
    // A redirect status without a Location header is returned as an ordinary response.
    if (may_follow && is_redirect_status(head.status) && location) {
      auto next = parse_url(std::string(*location), &current->url);
      if (!next) {
        state->abandon();
        co_return std::unexpected(redirect_failure(current->url, next.error()));
      }
      // Whatever the policy: what was sent over TLS is never sent again in clear.
      if (equals_ignoring_ascii_case(current->scheme, "https") && equals_ignoring_ascii_case(next->scheme, "http")) {
        state->abandon();
        co_return std::unexpected(redirect_failure(current->url, "redirect from https to http refused"));
      }
      // A Stop action falls through, and the redirect response becomes the final response.
      const auto action = ask_policy(policy, RedirectAttempt{next->url, head.status, visited});
      if (auto* failure = std::get_if<RedirectFailure>(&action)) {
        state->abandon();
        co_return std::unexpected(redirect_failure(current->url, failure->message));
      }
      if (std::holds_alternative<Follow>(action)) {
        // The old transfer is abandoned before the request is rewritten and the next hop starts.
        state->abandon();
        rewrite_for_redirect(request, head.status, *current, *next);
        visited.push_back(next->url);
        current = std::move(next);
        continue;
      }
    }

    // An announced length over the limit fails at once. A missing or unparseable length is left to
    // the running count in next_chunk.
    if (request.max_body_size) {
      if (auto length = find_header(head.headers, "content-length")) {
        const auto announced = http_syntax::parse_content_length(*length);
        if (announced && *announced > *request.max_body_size) {
          state->abandon();
          co_return std::unexpected(TooLarge{*request.max_body_size, "response body too large: " + std::string(*length) +
                                                                        " bytes (limit " + std::to_string(*request.max_body_size) + ")"});
        }
      }
    }

    StreamingResponse response;
    response.status = head.status;
    response.headers = std::move(head.headers);
    // curl's effective URL is preferred; it equals the hop's URL because curl itself follows no
    // redirects here.
    response.final_url = head.effective_url.empty() ? current->url : head.effective_url;
    response.http_version = head.http_version;
    response.local_port = head.local_port;
    response.state = std::move(state);
    co_return response;
  }
}

asio::awaitable<std::expected<std::optional<std::string>, HttpError>> StreamingResponse::next_chunk() {
  // A missing state, or one already finished, reports the end; repeated calls after the end keep
  // returning it.
  if (!state || state->done) co_return std::optional<std::string>{};
  for (;;) {
    auto item = co_await state->receive();
    if (!item) {
      state->abandon();
      co_return std::unexpected(Cancelled{"request cancelled"});
    }
    if (auto* chunk = std::get_if<std::string>(&*item)) {
      // Empty chunks are skipped, since an empty optional is what marks the end.
      if (chunk->empty()) continue;
      state->received += chunk->size();
      // Example: with a limit of 1000, chunks of 600 and 500 make received 1100. The second chunk
      // is then discarded and TooLarge is returned.
      if (state->max_body_size && state->received > *state->max_body_size) {
        state->abandon();
        co_return std::unexpected(TooLarge{*state->max_body_size, "response body too large: exceeds " +
                                                                      std::to_string(*state->max_body_size) + " bytes"});
      }
      co_return std::optional<std::string>(std::move(*chunk));
    }
    // The engine drops a finished transfer itself, so done is set without posting a remove.
    if (std::holds_alternative<detail::End>(*item)) {
      state->done = true;
      co_return std::optional<std::string>{};
    }
    if (auto* e = std::get_if<HttpError>(&*item)) {
      state->done = true;
      co_return std::unexpected(std::move(*e));
    }
  }
}

asio::awaitable<std::expected<std::string, HttpError>> read_body(StreamingResponse& response,
                                                                 std::optional<std::uint64_t> limit) {
  std::string body;
  // Abandoning stops the transfer at once instead of leaving it to the state's destructor.
  const auto too_large = [&](std::string message) {
    if (response.state) response.state->abandon();
    return std::unexpected(HttpError{TooLarge{*limit, std::move(message)}});
  };
  if (limit) {
    if (auto length = find_header(response.headers, "content-length")) {
      if (auto announced = http_syntax::parse_content_length(*length)) {
        if (*announced > *limit) {
          co_return too_large("response body too large: " + std::to_string(*announced) + " bytes (limit " +
                              std::to_string(*limit) + ")");
        }
        // The reservation happens only with a limit and an announced length within it, so a server
        // cannot force a huge allocation.
        body.reserve(static_cast<std::size_t>(*announced));  // within the limit: room for it at once
      }
    }
  }
  for (;;) {
    auto chunk = co_await response.next_chunk();
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    if (!*chunk) break;
    // The limit is checked before appending, so the body never exceeds it.
    if (limit && body.size() + (*chunk)->size() > *limit) {
      co_return too_large("response body too large: exceeds " + std::to_string(*limit) + " bytes");
    }
    // The first chunk is moved in rather than copied.
    if (body.empty()) {
      body = std::move(**chunk);
    } else {
      body += **chunk;
    }
  }
  co_return body;
}

// Reads until at least limit bytes are held, cuts to exactly limit and abandons the rest. Example:
// limit 10 and chunks of 8 and 8 make 16, cut to 10. A limit of 0 reads nothing.
asio::awaitable<std::expected<std::string, HttpError>> read_body_prefix(StreamingResponse& response,
                                                                        std::size_t limit) {
  std::string body;
  while (body.size() < limit) {
    auto chunk = co_await response.next_chunk();
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    if (!*chunk) co_return body;
    body += **chunk;
  }
  body.resize(limit);
  if (response.state) response.state->abandon();
  co_return body;
}

asio::awaitable<std::expected<Response, HttpError>> send(const Client& client, Request request,
                                                         const runtime::CancelReceiver* cancel) {
  // The limit is taken before the request is moved into open_stream.
  const auto limit = request.max_body_size;
  auto stream = co_await open_stream(client, std::move(request), cancel);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  Response response;
  auto body = co_await read_body(*stream, limit);
  if (!body) co_return std::unexpected(std::move(body.error()));
  response.body = std::move(*body);
  response.status = stream->status;
  response.headers = std::move(stream->headers);
  response.final_url = std::move(stream->final_url);
  response.http_version = stream->http_version;
  response.local_port = stream->local_port;
  co_return response;
}

}  // namespace corvanelle::net
