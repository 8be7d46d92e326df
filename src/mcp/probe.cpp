/*
 * Finds which MCP transport answers at a URL and collects the server's info and tools.
 * probe_server copies its arguments into probe_task, which walks probe_order and runs one attempt
 * per transport, each under options.attempt_deadline. An attempt opens its transport, starts a
 * session and hands the session to probe_tools_task. That task reads the initialize result, lists
 * every tool and closes the session. Start failures are mapped onto ProbeError kinds, which decide
 * whether the loop moves on to the next transport.
 */
#include "mcp/probe.hpp"

#include <fmt/core.h>

#include "mcp/detail/text.hpp"
#include "runtime/cancel.hpp"
#include "runtime/log.hpp"
#include "url/url.hpp"

namespace corvanelle::mcp {

// Declared ahead so that both attempt functions below can end in it.
asio::awaitable<std::expected<ProbeReport, ProbeError>> probe_tools_task(Session session, ServerTransport transport,
                                                                        ListLimits limits);

namespace {

// The log target of this file's records.
const runtime::Logger logger = runtime::module_logger("app_lib::local_mcp::probe");

// Returns an empty string when serverInfo is missing or not an object, or when the member is
// missing or not a string. A value that is present has its control characters replaced before it
// reaches the report.
std::string server_info_text(const nlohmann::json& result, std::string_view key) {
  auto info = result.find("serverInfo");
  if (info == result.end() || !info->is_object()) return {};
  auto value = info->find(key);
  if (value == info->end() || !value->is_string()) return {};
  return detail::without_controls(value->get_ref<const std::string&>());
}

// A 401 becomes SignInRequired carrying the server's challenge, no answer at all becomes
// Unreachable, and anything else becomes Failed.
ProbeError classify_start(const SessionError& error) {
  if (auto* auth = std::get_if<AuthRequired>(&error)) return SignInRequired{auth->www_authenticate};
  if (is_unreachable(error)) return Unreachable{display(error)};
  return Failed{display(error)};
}

asio::awaitable<std::expected<ProbeReport, ProbeError>> streamable_attempt(net::Client client, std::string url,
                                                                          std::optional<std::string> token, http_syntax::HeaderPairs headers,
                                                                          ProbeOptions options) {
  StreamableHttpConfig config;
  config.client = std::move(client);
  config.url = std::move(url);
  config.token = std::move(token);
  config.headers = std::move(headers);
  auto transport = streamable_http_transport(std::move(config));
  // A transport that cannot be built from this configuration counts as Failed, so the other
  // transport still gets its turn.
  if (!transport) co_return std::unexpected(Failed{transport.error()});
  auto session = co_await start_session(std::move(*transport), options.session);
  if (!session) co_return std::unexpected(classify_start(session.error()));
  co_return co_await probe_tools_task(std::move(*session), ServerTransport::streamable_http, options.list_limits);
}

asio::awaitable<std::expected<ProbeReport, ProbeError>> sse_attempt(net::Client client, std::string url,
                                                                   std::optional<std::string> token, http_syntax::HeaderPairs headers,
                                                                   ProbeOptions options) {
  // The SSE transport comes in two halves, which are joined into one Transport before the session
  // starts. An error from opening them is passed on unchanged.
  auto halves = co_await open_sse_transport(client, url, token, headers, options.sse);
  if (!halves) co_return std::unexpected(std::move(halves.error()));
  Transport joined = join_sse_transport(std::move(halves->first), std::move(halves->second));
  auto session = co_await start_session(std::move(joined), options.session);
  // Over SSE, every start failure, a 401 included, is reported as Failed with this prefix.
  if (!session) co_return std::unexpected(Failed{"SSE initialize failed: " + display(session.error())});
  co_return co_await probe_tools_task(std::move(*session), ServerTransport::sse, options.list_limits);
}

}  // namespace

std::vector<ServerTransport> probe_order(std::string_view url, TransportChoice choice) {
  switch (choice) {
    case TransportChoice::streamable_http: return {ServerTransport::streamable_http};
    case TransportChoice::sse: return {ServerTransport::sse};
    case TransportChoice::automatic: break;
  }
  if (auto parsed = url::parse(url)) {
    std::string_view path = parsed->path;
    while (path.ends_with('/')) path.remove_suffix(1);
    if (path.ends_with("/sse")) return {ServerTransport::sse, ServerTransport::streamable_http};
  }
  return {ServerTransport::streamable_http, ServerTransport::sse};
}

asio::awaitable<std::expected<ProbeReport, ProbeError>> probe_tools_task(Session session, ServerTransport transport, ListLimits limits) {
  const nlohmann::json& result = initialize_result(session);
  // An initialize result that is not an object, or is an empty object, ends the attempt as Failed.
  if (!result.is_object() || result.empty()) {
    co_return std::unexpected(Failed{"server sent no initialize result"});
  }
  ProbeReport report;
  report.server_name = server_info_text(result, "name");
  report.server_version = server_info_text(result, "version");
  report.transport = transport;
  CallOptions call_options;
  // tools/list runs with default call options. A list cut short by `limits` still comes back as a
  // value, and the reason lands in tools_cut.
  auto tools = co_await list_all_tools(session, limits, call_options);
  if (!tools) co_return std::unexpected(Failed{"tools/list failed: " + display(tools.error())});
  report.tools = std::move(tools->tools);
  report.tools_cut = std::move(tools->cut);
  co_await close_session(session);
  co_return report;
}

asio::awaitable<std::expected<ProbeReport, ProbeFailure>> probe_task(net::Client client, std::string url,
                                                                     std::optional<std::string> token, http_syntax::HeaderPairs headers,
                                                                     TransportChoice choice, ProbeOptions options) {
  std::optional<ProbeFailure> last;
  for (ServerTransport transport : probe_order(url, choice)) {
    auto attempt = transport == ServerTransport::streamable_http
                       ? streamable_attempt(client, url, token, headers, options)
                       : sse_attempt(client, url, token, headers, options);
    // The deadline covers the whole attempt. When it runs out first, the probe stops with
    // Unreachable for this transport and tries no other.
    auto outcome = co_await runtime::race_within(std::move(attempt), options.attempt_deadline);
    if (std::holds_alternative<runtime::Ended>(outcome)) {
      co_return std::unexpected(ProbeFailure{
          Unreachable{fmt::format("no MCP response within {}", duration_text(options.attempt_deadline))}, transport});
    }
    auto& result = std::get<0>(outcome);
    if (result) co_return std::move(*result);
    if (!std::holds_alternative<Failed>(result.error())) co_return std::unexpected(ProbeFailure{std::move(result.error()), transport});
    logger->debug("mcp: probe over {} failed: {}", transport_name(transport), display(result.error()));
    // Each Failed outcome is logged at debug level and replaces the previous one, so the value
    // that survives the loop is the last attempt's failure.
    last = ProbeFailure{std::move(result.error()), transport};
  }
  co_return std::unexpected(std::move(*last));
}

asio::awaitable<std::expected<ProbeReport, ProbeError>> probe_tools(const Session& session, ServerTransport transport,
                                                                    const ListLimits& limits) {
  // This is not a coroutine: the task gets its own Session, transport and ListLimits as by-value
  // parameters, so the caller's references need not outlive the await.
  return probe_tools_task(session, transport, limits);
}

asio::awaitable<std::expected<ProbeReport, ProbeFailure>> probe_server(const net::Client& client, std::string_view url,
                                                                       const std::optional<std::string>& token,
                                                                       const http_syntax::HeaderPairs& headers, TransportChoice choice,
                                                                       const ProbeOptions& options) {
  // probe_server is not a coroutine, so it copies the view and the references into owned values
  // held by probe_task's frame. The caller's arguments may then go away before the awaitable runs.
  std::string u(url);
  auto t = token;
  auto h = headers;
  ProbeOptions o = options;
  return probe_task(client, std::move(u), std::move(t), std::move(h), choice, std::move(o));
}

asio::awaitable<std::expected<ProbeReport, ProbeFailure>> probe_server(const net::Client& client, std::string_view url,
                                                                       const std::optional<std::string>& token,
                                                                       const http_syntax::HeaderPairs& headers, TransportChoice choice) {
  // Default options give each transport a 20-second deadline.
  ProbeOptions options;
  return probe_server(client, url, token, headers, choice, options);
}

}  // namespace corvanelle::mcp
