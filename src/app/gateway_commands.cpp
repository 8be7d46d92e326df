// Command wrappers of the gateway and the session token store.
#include "app/args.hpp"
#include "app/handlers.hpp"
#include "gateway/commands.hpp"
#include "gateway/image.hpp"
#include "token_store/commands.hpp"

// Lets the json layer read UpstreamHost from the strings "auth" and "api", which is how
// gateway_request parses its host argument.
template <>
struct corvanelle::json::Enum<corvanelle::gateway::UpstreamHost> {
  static constexpr std::string_view name = "UpstreamHost";
  static constexpr std::array values = {std::pair{std::string_view("auth"), corvanelle::gateway::UpstreamHost::auth},
                                        std::pair{std::string_view("api"), corvanelle::gateway::UpstreamHost::api}};
};

namespace corvanelle::app::handlers {
namespace {

// Shared by the three image uploads: Kind selects the target, while the image bytes and header
// travel in the raw body untouched.
template <gateway::UploadKind Kind>
Task upload(AppState& st, fw::Invocation& inv) {
  auto raw = raw_body(inv);
  co_return to_result(co_await gateway::upload_image(st.gateway, Kind, std::move(raw.bytes), std::move(raw.header)));
}

}  // namespace

Task gateway_init(AppState& st, fw::Invocation& inv) {
  // deviceId may be absent; both base URLs are required.
  auto args = read_args<std::string, std::string, std::optional<std::string>>(inv, "authUrl", "apiUrl", "deviceId");
  if (!args) co_return fw::fail(args.error());
  auto& [auth, api, device] = *args;
  co_return to_result(co_await gateway::gateway_init(st.gateway, std::move(auth), std::move(api), std::move(device)));
}

Task gateway_set_auth(AppState& st, fw::Invocation& inv) {
  // An absent token reaches gateway_set_auth as an empty optional.
  auto args = read_args<std::optional<std::string>>(inv, "token");
  if (!args) co_return fw::fail(args.error());
  auto& [token] = *args;
  co_return to_result(co_await gateway::gateway_set_auth(st.gateway, std::move(token)));
}

Task gateway_get_base_urls(AppState& st, fw::Invocation&) {
  auto urls = co_await gateway::gateway_get_base_urls(st.gateway);
  // {"auth", "api"} in that order, or null before gateway_init.
  co_return to_result(std::expected<std::optional<gateway::BaseUrls>, std::string>(std::move(urls)));
}

Task gateway_request(AppState& st, fw::Invocation& inv) {
  // body is optional JSON passed through as is, and host must be one of the UpstreamHost strings.
  auto args = read_args<gateway::UpstreamHost, std::string, std::string, std::optional<nlohmann::json>>(
      inv, "host", "method", "path", "body");
  if (!args) co_return fw::fail(args.error());
  auto& [host, method, path, body] = *args;
  co_return to_result(
      co_await gateway::gateway_request(st.gateway, host, std::move(method), std::move(path), std::move(body)));
}

Task fetch_image(AppState& st, fw::Invocation& inv) {
  auto args = read_args<std::string>(inv, "url");
  if (!args) co_return fw::fail(args.error());
  auto& [url] = *args;
  co_return to_result(co_await gateway::fetch_image(st.gateway, std::move(url)));
}

Task members_upload_avatar(AppState& st, fw::Invocation& inv) {
  // Like the download wrappers, these return the template's awaitable without being coroutines
  // themselves.
  return upload<gateway::UploadKind::member_avatar>(st, inv);
}
Task org_upload_logo(AppState& st, fw::Invocation& inv) { return upload<gateway::UploadKind::org_logo>(st, inv); }
Task agent_upload_avatar(AppState& st, fw::Invocation& inv) {
  return upload<gateway::UploadKind::agent_avatar>(st, inv);
}

Task auth_status(AppState& st, fw::Invocation&) {
  // The status and refresh lookups need only the gateway, while persist, restore and clear also
  // take the host's data directory.
  co_return to_result(co_await token_store::auth_status(st.gateway));
}

Task auth_refresh_token_get(AppState& st, fw::Invocation&) {
  co_return to_result(co_await token_store::auth_refresh_token_get(st.gateway));
}

Task auth_token_persist(AppState& st, fw::Invocation& inv) {
  auto args = read_args<std::string, std::optional<std::string>>(inv, "token", "refreshToken");
  if (!args) co_return fw::fail(args.error());
  auto& [token, refresh] = *args;
  // The data directory is read from the host on each call and kept as a local for the awaited
  // command.
  const auto data_dir = st.host.data_dir();
  co_return to_result(
      co_await token_store::auth_token_persist(st.gateway, data_dir, std::move(token), std::move(refresh)));
}

Task auth_token_restore(AppState& st, fw::Invocation&) {
  const auto data_dir = st.host.data_dir();
  co_return to_result(co_await token_store::auth_token_restore(st.gateway, data_dir));
}

Task auth_token_clear(AppState& st, fw::Invocation&) {
  const auto data_dir = st.host.data_dir();
  // Clearing also gets the masking vaults, which the other token commands do not take.
  co_return to_result(co_await token_store::auth_token_clear(st.gateway, data_dir, st.vaults));
}

}  // namespace corvanelle::app::handlers
