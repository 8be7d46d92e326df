// The URI schemes: the app origin's assets, the IPC endpoint, and the schemes that start-up registers.
#include <libsoup/soup.h>

#include <atomic>

#include "fw/bridge.hpp"
#include "fw/gtk/backend.hpp"
#include "runtime/log.hpp"

namespace corvanelle::fw::gtk {

namespace {

// Turns an HttpResponse into the scheme request's answer. The body is copied into GBytes behind a
// memory stream, and the status is set with its default reason phrase. A non-empty content type is
// set both on the response and as a header. Extra headers are appended, so repeated names stay
// repeated.
void finish(WebKitURISchemeRequest* request, const HttpResponse& r) {
  auto* bytes = g_bytes_new(r.body.data(), r.body.size());
  auto* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  auto* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
  auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!r.content_type.empty()) {
    webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
    soup_message_headers_replace(headers, "Content-Type", r.content_type.c_str());
  }
  for (const auto& [name, value] : r.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// Any header value that could split the answer makes it a bare 500: never served without its policy.
HttpResponse checked(HttpResponse r) {
  bool good = header_value_ok(r.content_type);
  for (const auto& [name, value] : r.headers) good = good && header_value_ok(name) && header_value_ok(value);
  // The replacement has no content type, headers or body, so none of the refused values reach
  // finish.
  if (!good) return HttpResponse{500, {}, {}, {}};
  return r;
}

// Header names are lowercased so that lookups ignore case. When a name repeats, the later value
// replaces the earlier one. A request without headers gives an empty map.
std::map<std::string, std::string> request_headers(WebKitURISchemeRequest* request) {
  std::map<std::string, std::string> out;
  auto* headers = webkit_uri_scheme_request_get_http_headers(request);
  if (!headers) return out;
  SoupMessageHeadersIter it;
  const char *name, *value;
  soup_message_headers_iter_init(&it, headers);
  while (soup_message_headers_iter_next(&it, &name, &value)) {
    std::string lower(name);
    for (auto& c : lower) c = static_cast<char>(g_ascii_tolower(c));
    out[lower] = value;
  }
  return out;
}

// Reads the body in 64 KiB chunks. A short read marks the end: a 100000-byte body reads 65536,
// then 34464, and stops. A read error or zero bytes also stops the loop with whatever was read so
// far.
std::string request_body(WebKitURISchemeRequest* request) {
  std::string body;
  auto* stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) return body;
  char buffer[65536];
  for (;;) {
    gsize n = 0;
    if (!g_input_stream_read_all(stream, buffer, sizeof buffer, &n, nullptr, nullptr) || n == 0) break;
    body.append(buffer, n);
    if (n < sizeof buffer) break;
  }
  g_object_unref(stream);
  return body;
}

// Answers one call once, from any thread, on the main thread.
class SchemeResolver final : public Resolver {
 public:
  // Holds its own reference, so the request outlives the scheme callback. The reference is dropped
  // on the main thread by whichever of respond or the destructor answers.
  explicit SchemeResolver(WebKitURISchemeRequest* request) : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}
  ~SchemeResolver() override {
    // The exchange with respond means exactly one answer is sent, whichever runs first.
    if (!done_.exchange(true)) {
      // Never answered: release the request on the main thread without an answer body.
      auto* r = request_;
      post_to_main([r] {
        finish(r, ipc_response(fail("the call was dropped without an answer")));
        g_object_unref(r);
      });
    }
  }
  // May run on any thread: the response is built here, and only finish and the unref go to the
  // main thread. Calls after the first are ignored.
  void respond(CommandResult result) override {
    if (done_.exchange(true)) return;
    auto response = ipc_response(result);
    auto* r = request_;
    post_to_main([r, response = std::move(response)] {
      // IPC answers pass through checked too, so a header value that fails the check turns the
      // answer into a bare 500.
      finish(r, checked(response));
      g_object_unref(r);
    });
  }

 private:
  WebKitURISchemeRequest* request_;
  std::atomic<bool> done_{false};
};

// Runs on the main thread for each app-origin request. Methods other than GET and HEAD get 405,
// and a path nobody serves gets 404, both with empty bodies.
void on_app_request(WebKitURISchemeRequest* request, gpointer) {
  auto& b = backend();
  std::string method = webkit_uri_scheme_request_get_http_method(request) ? webkit_uri_scheme_request_get_http_method(request) : "GET";
  if (method != "GET" && method != "HEAD") {
    finish(request, HttpResponse{405, "text/plain; charset=utf-8", {}, {}});
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A missing or empty path serves "/"; without a serve table every request gets 404.
  auto page = b.tables.serve ? b.tables.serve(path && *path ? path : "/") : std::nullopt;
  if (!page) {
    finish(request, HttpResponse{404, "text/plain; charset=utf-8", {}, {}});
    return;
  }
  // Every served page gets nosniff, plus a Content-Security-Policy when the page has one.
  HttpResponse r{200, page->media_type, {{"X-Content-Type-Options", "nosniff"}}, {}};
  if (page->csp) r.headers.emplace_back("Content-Security-Policy", *page->csp);
  // HEAD keeps the same status and headers but sends no body.
  if (method == "GET") r.body = std::move(page->body);
  finish(request, checked(std::move(r)));
}

// Hands one frame to channel `id` of the window's page `page`, unless that page has gone in the meantime.
void deliver_frame(const std::string& label, std::uint64_t page, std::int64_t id, const std::string& frame_text) {
  // The script is built on the calling thread; only the page check and evaluation run on the main
  // thread.
  auto script = frame_text_js(id, frame_text);
  post_to_main([label, page, script = std::move(script)] {
    auto& b = backend();
    // A reload or navigation gives the window a new page number, so frames for the old page are
    // dropped here.
    if (b.channels.current_page(label) != page) return;
    if (auto* w = find_window(label))
      webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

void on_ipc_request(WebKitURISchemeRequest* request, gpointer) {
  auto& b = backend();
  IpcRequest req;
  // An unknown method stays empty rather than defaulting to GET, and check_ipc_request sees it as
  // it is.
  req.method = webkit_uri_scheme_request_get_http_method(request) ? webkit_uri_scheme_request_get_http_method(request) : "";
  // The path as sent (still percent-encoded): from the URI, after the authority, before any query.
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  auto rest = uri.substr(std::min(uri.size(), uri.find("://") == std::string::npos ? uri.size() : uri.find("://") + 3));
  auto slash = rest.find('/');
  req.path = slash == std::string::npos ? "/" : rest.substr(slash);
  req.path = req.path.substr(0, req.path.find_first_of("?#"));
  req.headers = request_headers(request);
  // Empty when the requesting view is not in the window table.
  req.window = label_of(webkit_uri_scheme_request_get_web_view(request));
  if (req.method == "POST") req.body = request_body(request);

  auto checked_call = check_ipc_request(req, b.key);
  if (!checked_call) {
    // There are two failure kinds: a refusal is logged and answered with its own status, and any
    // other error is a JSON value answered as a failed command result.
    if (auto* refused = std::get_if<IpcRefused>(&checked_call.error())) {
      static const runtime::Logger log = runtime::module_logger("app_lib::framework");
      log->warn("fw: IPC request refused ({}): {}", refused->status, refused->reason);
      finish(request, ipc_refusal_response(*refused));
    } else {
      finish(request, ipc_response(fail(std::get<nlohmann::json>(checked_call.error()))));
    }
    return;
  }
  // The page that made the call: its channels end with it.
  const std::uint64_t page = b.channels.current_page(req.window);
  // A value that is not a channel id opens no channel. Frames for an opened channel go through
  // deliver_frame tied to this window and page.
  auto open_channel = [label = req.window, page](const nlohmann::json& value) -> std::optional<Channel> {
    auto id = channel_id(value);
    if (!id) return std::nullopt;
    return backend().channels.open(label, page, [label, page, id = *id](const std::string& text) {
      deliver_frame(label, page, id, text);
    });
  };
  // When the last reference to the resolver goes without a respond call, its destructor still
  // answers the request with a failure.
  route(*b.router, std::move(*checked_call), std::make_shared<SchemeResolver>(request), std::move(open_channel));
}

// Runs the handler synchronously on the main thread with lowercased header names. Any Content-Type
// header, matched without regard to case, becomes the content type; a later one overwrites an
// earlier one, and all other headers pass through.
void on_custom_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* handler = static_cast<SchemeHandler*>(data);
  SchemeRequest req;
  req.method = webkit_uri_scheme_request_get_http_method(request) ? webkit_uri_scheme_request_get_http_method(request) : "GET";
  req.uri = webkit_uri_scheme_request_get_uri(request);
  for (auto& [name, value] : request_headers(request)) req.headers.emplace_back(name, value);
  auto answer = (*handler)(req);
  HttpResponse r{answer.status, {}, {}, std::move(answer.body)};
  for (auto& [name, value] : answer.headers) {
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
      r.content_type = value;
    else
      r.headers.emplace_back(name, value);
  }
  finish(request, checked(std::move(r)));
}

}  // namespace

void register_schemes(WebKitWebContext* context) {
  // Only the first call registers anything, so every later web context is left without these
  // schemes.
  static bool done = false;
  if (done) return;
  done = true;
  auto& b = backend();
  auto* security = webkit_web_context_get_security_manager(context);
  webkit_web_context_register_uri_scheme(context, std::string(app_scheme).c_str(), on_app_request, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(app_scheme).c_str());
  // Only pages of the app scheme itself may display it: no foreign frame can embed the application.
  webkit_security_manager_register_uri_scheme_as_display_isolated(security, std::string(app_scheme).c_str());
  webkit_web_context_register_uri_scheme(context, std::string(ipc_scheme).c_str(), on_ipc_request, nullptr, nullptr);
  // The IPC scheme is the one marked CORS-enabled, so app pages can reach it.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(ipc_scheme).c_str());
  for (auto& [scheme, handler] : b.schemes) {
    // Each handler is passed by its address in b.schemes, and on_custom_request reads it on every
    // request.
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_custom_request, &handler, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  }
}

}  // namespace corvanelle::fw::gtk
