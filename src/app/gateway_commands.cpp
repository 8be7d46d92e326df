// Command wrappers of the gateway and the session token store.
#include "app/args.hpp"
#include "app/handlers.hpp"
#include "gateway/commands.hpp"
#include "gateway/image.hpp"
#include "token_store/commands.hpp"

template <>
struct corvanelle::json::Enum<corvanelle::gateway::UpstreamHost> {
  static constexpr std::string_view name = "UpstreamHost";
  static constexpr std::array values = {std::pair{std::string_view("auth"), corvanelle::gateway::UpstreamHost::auth},
                                        std::pair{std::string_view("api"), corvanelle::gateway::UpstreamHost::api}};
};

namespace corvanelle::app {
namespace {

namespace asio = boost::asio;

template <class T, class E>
fw::CommandResult to_result(std::expected<T, E> r, nlohmann::json (*error_json)(const E&)) {
  if (!r) return fw::fail(error_json(r.error()));
  return fw::ok(nlohmann::json(std::move(*r)));
}

nlohmann::json gateway_error_json(const gateway::GatewayError& e) { return gateway::serialize_gateway_error(e); }
nlohmann::json store_error_json(const token_store::TokenStoreError& e) {
  return nlohmann::json::parse(token_store::serialize_token_store_error(e).dump());
}

asio::awaitable<fw::CommandResult> gateway_init(AppState& st, fw::Invocation& inv) {
  auto auth = arg<std::string>(inv, "authUrl");
  if (!auth) co_return fw::fail(auth.error());
  auto api = arg<std::string>(inv, "apiUrl");
  if (!api) co_return fw::fail(api.error());
  auto device = opt_arg<std::string>(inv, "deviceId");
  if (!device) co_return fw::fail(device.error());
  co_return to_result(co_await gateway::gateway_init(st.gateway, *auth, *api, *device), &gateway_error_json);
}

asio::awaitable<fw::CommandResult> gateway_set_auth(AppState& st, fw::Invocation& inv) {
  auto token = opt_arg<std::string>(inv, "token");
  if (!token) co_return fw::fail(token.error());
  co_return to_result(co_await gateway::gateway_set_auth(st.gateway, *token), &gateway_error_json);
}

asio::awaitable<fw::CommandResult> gateway_get_base_urls(AppState& st, fw::Invocation&) {
  co_return to_result(co_await gateway::gateway_get_base_urls(st.gateway), &gateway_error_json);
}

asio::awaitable<fw::CommandResult> gateway_request(AppState& st, fw::Invocation& inv) {
  auto host = arg<gateway::UpstreamHost>(inv, "host");
  if (!host) co_return fw::fail(host.error());
  auto method = arg<std::string>(inv, "method");
  if (!method) co_return fw::fail(method.error());
  auto path = arg<std::string>(inv, "path");
  if (!path) co_return fw::fail(path.error());
  auto body = opt_arg<nlohmann::json>(inv, "body");
  if (!body) co_return fw::fail(body.error());
  co_return to_result(co_await gateway::gateway_request(st.gateway, *host, *method, *path, *body), &gateway_error_json);
}

asio::awaitable<fw::CommandResult> fetch_image(AppState& st, fw::Invocation& inv) {
  auto url = arg<std::string>(inv, "url");
  if (!url) co_return fw::fail(url.error());
  co_return to_result(co_await gateway::fetch_image(st.gateway, *url), &gateway_error_json);
}

template <gateway::UploadKind Kind>
asio::awaitable<fw::CommandResult> upload(AppState& st, fw::Invocation& inv) {
  auto raw = raw_body(inv);
  co_return to_result(co_await gateway::upload_image(st.gateway, Kind, std::move(raw.bytes), std::move(raw.header)),
                      &gateway_error_json);
}

asio::awaitable<fw::CommandResult> auth_status(AppState& st, fw::Invocation&) {
  co_return to_result(co_await token_store::auth_status(st.gateway), &store_error_json);
}

asio::awaitable<fw::CommandResult> auth_refresh_token_get(AppState& st, fw::Invocation&) {
  co_return to_result(co_await token_store::auth_refresh_token_get(st.gateway), &store_error_json);
}

asio::awaitable<fw::CommandResult> auth_token_persist(AppState& st, fw::Invocation& inv) {
  auto token = arg<std::string>(inv, "token");
  if (!token) co_return fw::fail(token.error());
  auto refresh = opt_arg<std::string>(inv, "refreshToken");
  if (!refresh) co_return fw::fail(refresh.error());
  co_return to_result(co_await token_store::auth_token_persist(st.gateway, std::move(*token), std::move(*refresh)),
                      &store_error_json);
}

asio::awaitable<fw::CommandResult> auth_token_restore(AppState& st, fw::Invocation&) {
  co_return to_result(co_await token_store::auth_token_restore(st.gateway), &store_error_json);
}

asio::awaitable<fw::CommandResult> auth_token_clear(AppState& st, fw::Invocation&) {
  co_return to_result(co_await token_store::auth_token_clear(st.gateway, st.vaults), &store_error_json);
}

}  // namespace

void register_gateway_commands(HandlerTable& t) {
  set_handler(t, "gateway_init", &gateway_init);
  set_handler(t, "gateway_set_auth", &gateway_set_auth);
  set_handler(t, "gateway_get_base_urls", &gateway_get_base_urls);
  set_handler(t, "gateway_request", &gateway_request);
  set_handler(t, "fetch_image", &fetch_image);
  set_handler(t, "agent_upload_avatar", &upload<gateway::UploadKind::agent_avatar>);
  set_handler(t, "org_upload_logo", &upload<gateway::UploadKind::org_logo>);
  set_handler(t, "members_upload_avatar", &upload<gateway::UploadKind::member_avatar>);
  set_handler(t, "auth_status", &auth_status);
  set_handler(t, "auth_refresh_token_get", &auth_refresh_token_get);
  set_handler(t, "auth_token_persist", &auth_token_persist);
  set_handler(t, "auth_token_restore", &auth_token_restore);
  set_handler(t, "auth_token_clear", &auth_token_clear);
}

}  // namespace corvanelle::app
