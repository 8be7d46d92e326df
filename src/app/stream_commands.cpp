// The unsubscribe commands of the four stream registries.
#include "app/args.hpp"
#include "app/handlers.hpp"

namespace corvanelle::app {
namespace {

template <auto Registry>
fw::CommandResult unsubscribe(AppState& state, const fw::Invocation& inv) {
  auto sub_id = arg<std::string>(inv, "subId");
  if (!sub_id) return fw::fail(sub_id.error());
  sse::registry_unsubscribe(state.*Registry, *sub_id);
  return fw::ok();
}

}  // namespace

void register_stream_commands(HandlerTable& t) {
  set_handler(t, "chat_stream_unsubscribe", &unsubscribe<&AppState::chat_streams>);
  set_handler(t, "thread_stream_unsubscribe", &unsubscribe<&AppState::thread_streams>);
  set_handler(t, "space_stream_unsubscribe", &unsubscribe<&AppState::space_streams>);
  set_handler(t, "inbox_unsubscribe", &unsubscribe<&AppState::inbox_streams>);
}

}  // namespace corvanelle::app
