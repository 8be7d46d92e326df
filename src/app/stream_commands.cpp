// The stream commands and the unsubscribe commands of the four stream registries.
#include "app/args.hpp"
#include "app/handlers.hpp"
#include "chat/commands.hpp"
#include "chat/stream.hpp"
#include "inbox/inbox.hpp"
#include "threads/event_stream.hpp"

namespace corvanelle::app {
namespace {

template <auto Registry>
fw::CommandResult unsubscribe(AppState& state, const fw::Invocation& inv) {
  auto sub_id = arg<std::string>(inv, "subId");
  if (!sub_id) return fw::fail(sub_id.error());
  sse::registry_unsubscribe(state.*Registry, *sub_id);
  return fw::ok();
}

namespace asio = boost::asio;

fw::CommandResult to_result(std::expected<nlohmann::json, gateway::GatewayError> r) {
  if (!r) return fw::fail(gateway::serialize_gateway_error(r.error()));
  return fw::ok(std::move(*r));
}

asio::awaitable<fw::CommandResult> chat_stream(AppState& st, fw::Invocation& inv) {
  auto body = arg<chat::ChatTurnBody>(inv, "body");
  if (!body) co_return fw::fail(body.error());
  auto sub_id = arg<std::string>(inv, "subId");
  if (!sub_id) co_return fw::fail(sub_id.error());
  auto channel = channel_arg(inv, "onFrame");
  if (!channel) co_return fw::fail(channel.error());
  co_return to_result(co_await chat::chat_stream(st.gateway, st.chat_streams, std::move(*body), std::move(*sub_id),
                                                 std::move(*channel)));
}

asio::awaitable<fw::CommandResult> chat_thread_subscribe(AppState& st, fw::Invocation& inv) {
  auto agent_id = arg<std::string>(inv, "agentId");
  if (!agent_id) co_return fw::fail(agent_id.error());
  auto thread_id = arg<std::string>(inv, "threadId");
  if (!thread_id) co_return fw::fail(thread_id.error());
  auto sub_id = arg<std::string>(inv, "subId");
  if (!sub_id) co_return fw::fail(sub_id.error());
  auto channel = channel_arg(inv, "onFrame");
  if (!channel) co_return fw::fail(channel.error());
  co_return to_result(co_await chat::chat_thread_subscribe(st.gateway, st.chat_streams, std::move(*agent_id),
                                                           std::move(*thread_id), std::move(*sub_id),
                                                           std::move(*channel)));
}

asio::awaitable<fw::CommandResult> chat_run_replay(AppState& st, fw::Invocation& inv) {
  auto run_id = arg<std::string>(inv, "runId");
  if (!run_id) co_return fw::fail(run_id.error());
  auto sub_id = arg<std::string>(inv, "subId");
  if (!sub_id) co_return fw::fail(sub_id.error());
  auto channel = channel_arg(inv, "onFrame");
  if (!channel) co_return fw::fail(channel.error());
  co_return to_result(co_await chat::chat_run_replay(st.gateway, st.chat_streams, std::move(*run_id),
                                                     std::move(*sub_id), std::move(*channel)));
}

asio::awaitable<fw::CommandResult> thread_stream_subscribe(AppState& st, fw::Invocation& inv) {
  auto thread_id = arg<std::string>(inv, "threadId");
  if (!thread_id) co_return fw::fail(thread_id.error());
  auto sub_id = arg<std::string>(inv, "subId");
  if (!sub_id) co_return fw::fail(sub_id.error());
  auto channel = channel_arg(inv, "onFrame");
  if (!channel) co_return fw::fail(channel.error());
  co_return to_result(co_await threads::thread_stream_subscribe(st.gateway, st.thread_streams, std::move(*thread_id),
                                                                std::move(*sub_id), std::move(*channel)));
}

asio::awaitable<fw::CommandResult> space_stream_subscribe(AppState& st, fw::Invocation& inv) {
  auto space_id = arg<std::string>(inv, "spaceId");
  if (!space_id) co_return fw::fail(space_id.error());
  auto sub_id = arg<std::string>(inv, "subId");
  if (!sub_id) co_return fw::fail(sub_id.error());
  auto channel = channel_arg(inv, "onFrame");
  if (!channel) co_return fw::fail(channel.error());
  co_return to_result(co_await threads::space_stream_subscribe(st.gateway, st.space_streams, std::move(*space_id),
                                                              std::move(*sub_id), std::move(*channel)));
}

asio::awaitable<fw::CommandResult> inbox_subscribe(AppState& st, fw::Invocation& inv) {
  auto sub_id = arg<std::string>(inv, "subId");
  if (!sub_id) co_return fw::fail(sub_id.error());
  auto channel = channel_arg(inv, "onFrame");
  if (!channel) co_return fw::fail(channel.error());
  co_return to_result(
      co_await inbox::inbox_subscribe(st.gateway, st.inbox_streams, std::move(*sub_id), std::move(*channel)));
}

}  // namespace

void register_stream_commands(HandlerTable& t) {
  set_handler(t, "chat_stream", &chat_stream);
  set_handler(t, "chat_thread_subscribe", &chat_thread_subscribe);
  set_handler(t, "chat_run_replay", &chat_run_replay);
  set_handler(t, "thread_stream_subscribe", &thread_stream_subscribe);
  set_handler(t, "space_stream_subscribe", &space_stream_subscribe);
  set_handler(t, "inbox_subscribe", &inbox_subscribe);
  set_handler(t, "chat_stream_unsubscribe", &unsubscribe<&AppState::chat_streams>);
  set_handler(t, "thread_stream_unsubscribe", &unsubscribe<&AppState::thread_streams>);
  set_handler(t, "space_stream_unsubscribe", &unsubscribe<&AppState::space_streams>);
  set_handler(t, "inbox_unsubscribe", &unsubscribe<&AppState::inbox_streams>);
}

}  // namespace corvanelle::app
