// The stream commands through the dispatcher: argument reading and the answers before any request is made.
#include <gtest/gtest.h>

#include "app/call.hpp"

namespace corvanelle::app {
namespace {

using nlohmann::json;
using testing::invoke;

// Each case must be handled by the dispatcher and end in an error: either the argument reader's
// message, which names the field and the command, or a not_initialized object when the state has
// no configuration.
TEST(StreamCommands, AnswersBeforeAnyRequest) {
  auto owned = testing::make_state();
  AppState& state = *owned;
  struct Case {
    std::string name;
    std::string command;
    json args;
    json error;
  };
  const json channel = 1;  // any value: the call's channel replaces it
  const Case cases[] = {
      {"chat turn without configuration", "chat_stream",
       {{"body", {{"text", "hi"}, {"conversationId", "c"}}}, {"subId", "s1"}, {"onFrame", channel}},
       {{"kind", "not_initialized"}}},
      {"chat turn body missing a field", "chat_stream",
       {{"body", {{"text", "hi"}}}, {"subId", "s1"}, {"onFrame", channel}},
       "invalid args `body` for command `chat_stream`: missing field `conversationId`"},
      {"timeline without a channel", "chat_thread_subscribe", {{"agentId", "a"}, {"threadId", "t"}, {"subId", "s2"}},
       "invalid args `onFrame` for command `chat_thread_subscribe`: command chat_thread_subscribe missing required "
       "key onFrame"},
      {"thread stream without configuration", "thread_stream_subscribe",
       {{"threadId", "t"}, {"subId", "s3"}, {"onFrame", channel}}, {{"kind", "not_initialized"}}},
      {"space stream id of the wrong type", "space_stream_subscribe",
       {{"spaceId", 7}, {"subId", "s4"}, {"onFrame", channel}},
       "invalid args `spaceId` for command `space_stream_subscribe`: invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto call = invoke(state, c.command, c.args);
    ASSERT_TRUE(call.handled);
    // The wait gives an optional answer that holds an expected value. The outer check shows that
    // an answer came at all, and the inner one shows that it is an error and not a result.
    auto answer = call.resolver->wait();
    ASSERT_TRUE(answer.has_value());
    ASSERT_FALSE(answer->has_value());
    EXPECT_EQ(answer->error(), c.error);
  }
  // Every path removed its registration.
  EXPECT_TRUE(state.chat_streams.entries.empty());
  // The thread and space registries are checked alongside the chat one, so a stream command that
  // fails either way, whether on reading its arguments or for lack of configuration, leaves no
  // entry behind.
  EXPECT_TRUE(state.thread_streams.entries.empty());
  EXPECT_TRUE(state.space_streams.entries.empty());
}

}  // namespace
}  // namespace corvanelle::app
