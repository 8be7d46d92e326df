// The stream commands and the unsubscribe commands of the four stream registries.
#include "app/args.hpp"
#include "app/handlers.hpp"
#include "chat/commands.hpp"
#include "chat/stream.hpp"
#include "inbox/inbox.hpp"
#include "threads/event_stream.hpp"

namespace corvanelle::app::handlers {
namespace {

// Shared by the four unsubscribe commands: reads the subId argument and removes it from the given
// registry. A missing or ill-typed argument fails the call before the registry is touched, and a
// successful call replies with no value.
Inline unsubscribe(streams::StreamRegistry& registry, const fw::Invocation& inv) {
  auto args = read_args<std::string>(inv, "subId");
  if (!args) return fw::fail(args.error());
  streams::registry_unsubscribe(registry, std::get<0>(*args));
  return fw::ok();
}

}  // namespace

// Reads the turn body, the subscription id and the channel that frames go to, then awaits the chat
// module's stream on the shared gateway and chat registry; to_result turns its outcome into the
// command's reply.
Task chat_stream(AppState& st, fw::Invocation& inv) {
  auto args = read_args<chat::ChatTurnBody, std::string, fw::Channel>(inv, "body", "subId", "onFrame");
  if (!args) co_return fw::fail(args.error());
  // The bindings refer into the parsed tuple and are moved from below, so they must not be read
  // after the call.
  auto& [body, sub_id, channel] = *args;
  co_return to_result(co_await chat::chat_stream(st.gateway, st.chat_streams, std::move(body), std::move(sub_id),
                                                 std::move(channel)));
}

// Shares the chat registry with chat_stream and chat_run_replay, so chat_stream_unsubscribe ends
// any of the three by its subId.
Task chat_thread_subscribe(AppState& st, fw::Invocation& inv) {
  auto args = read_args<std::string, std::string, std::string, fw::Channel>(inv, "agentId", "threadId", "subId",
                                                                            "onFrame");
  if (!args) co_return fw::fail(args.error());
  auto& [agent_id, thread_id, sub_id, channel] = *args;
  co_return to_result(co_await chat::chat_thread_subscribe(st.gateway, st.chat_streams, std::move(agent_id),
                                                           std::move(thread_id), std::move(sub_id), std::move(channel)));
}

// Replays a run by id into the channel, registered under subId like the other chat streams.
Task chat_run_replay(AppState& st, fw::Invocation& inv) {
  auto args = read_args<std::string, std::string, fw::Channel>(inv, "runId", "subId", "onFrame");
  if (!args) co_return fw::fail(args.error());
  auto& [run_id, sub_id, channel] = *args;
  co_return to_result(co_await chat::chat_run_replay(st.gateway, st.chat_streams, std::move(run_id), std::move(sub_id),
                                                     std::move(channel)));
}

// Thread and space streams both come from the threads module but keep separate registries, so each
// has its own unsubscribe command.
Task thread_stream_subscribe(AppState& st, fw::Invocation& inv) {
  auto args = read_args<std::string, std::string, fw::Channel>(inv, "threadId", "subId", "onFrame");
  if (!args) co_return fw::fail(args.error());
  auto& [thread_id, sub_id, channel] = *args;
  co_return to_result(co_await threads::thread_stream_subscribe(st.gateway, st.thread_streams, std::move(thread_id),
                                                                std::move(sub_id), std::move(channel)));
}

Task space_stream_subscribe(AppState& st, fw::Invocation& inv) {
  auto args = read_args<std::string, std::string, fw::Channel>(inv, "spaceId", "subId", "onFrame");
  if (!args) co_return fw::fail(args.error());
  auto& [space_id, sub_id, channel] = *args;
  co_return to_result(co_await threads::space_stream_subscribe(st.gateway, st.space_streams, std::move(space_id),
                                                              std::move(sub_id), std::move(channel)));
}

// The inbox stream takes no id besides the subscription's own.
Task inbox_subscribe(AppState& st, fw::Invocation& inv) {
  auto args = read_args<std::string, fw::Channel>(inv, "subId", "onFrame");
  if (!args) co_return fw::fail(args.error());
  auto& [sub_id, channel] = *args;
  co_return to_result(
      co_await inbox::inbox_subscribe(st.gateway, st.inbox_streams, std::move(sub_id), std::move(channel)));
}

// Each unsubscribe command must pass the same registry its subscribe commands filled, since a
// subId is looked up only in the registry given here.
Inline chat_stream_unsubscribe(AppState& st, const fw::Invocation& inv) { return unsubscribe(st.chat_streams, inv); }
Inline thread_stream_unsubscribe(AppState& st, const fw::Invocation& inv) {
  return unsubscribe(st.thread_streams, inv);
}
Inline space_stream_unsubscribe(AppState& st, const fw::Invocation& inv) { return unsubscribe(st.space_streams, inv); }
Inline inbox_unsubscribe(AppState& st, const fw::Invocation& inv) { return unsubscribe(st.inbox_streams, inv); }

}  // namespace corvanelle::app::handlers
