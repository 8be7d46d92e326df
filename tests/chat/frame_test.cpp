/*
 * Checks the chat frame codec: read_chat_frame_value turns a parsed {"kind","data"} object into a
 * ChatFrame, and write_chat_frame writes it back as text. The roundtrip helper builds that object
 * from a kind and raw data text and parses it with the project's json reader. It returns either
 * the written text or the decode error, so one table compares both. One table fixes the written
 * form of each kind, and a second fixes the exact error texts for malformed input. A third writes
 * frames built in code, including ratios that JSON cannot hold.
 */
#include "chat/frame.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "json/reader.hpp"

using namespace corvanelle;
using chat::ChatFrame;

namespace {

// Kind and data are spliced in as raw text, so data must itself be JSON text. A decode failure
// comes back as "ERR " plus its message, so a case that expects success shows why it failed.
std::string roundtrip(std::string_view kind, std::string_view data) {
  auto value = json::parse(std::string(R"({"kind":")") + std::string(kind) + R"(","data":)" + std::string(data) + "}");
  EXPECT_TRUE(value.has_value());
  auto frame = chat::read_chat_frame_value(*value);
  if (!frame) return "ERR " + frame.error();
  return chat::write_chat_frame(*frame);
}

}  // namespace

TEST(ChatFrame, ReadsAndWritesEachKind) {
  struct Case {
    const char* name;
    const char* kind;
    const char* data;
    const char* written;
  };
  const Case cases[] = {
      {"token without gateway kind", "token", R"({"text":"hi"})", R"({"kind":"token","data":{"text":"hi","gatewayKind":null}})"},
      {"token gateway kind null", "token", R"({"text":"a","gatewayKind":null})", R"({"kind":"token","data":{"text":"a","gatewayKind":null}})"},
      {"reasoning", "reasoning", R"({"text":"r"})", R"({"kind":"reasoning","data":{"text":"r"}})"},
      {"step_start minimal", "step_start", R"({"toolName":"t","callId":"c"})",
       R"({"kind":"step_start","data":{"toolName":"t","args":null,"callId":"c"}})"},
      {"step_start full, args sorted", "step_start",
       R"({"toolName":"t","callId":"c","args":{"b":1,"a":[true]},"serverId":"s","serverSlug":"g","integrations":[]})",
       R"({"kind":"step_start","data":{"toolName":"t","args":{"a":[true],"b":1},"callId":"c","serverId":"s","serverSlug":"g","integrations":[]}})"},
      {"step_finish", "step_finish", R"({"callId":"c"})", R"({"kind":"step_finish","data":{"callId":"c","result":null,"error":null}})"},
      {"plan null", "plan", R"({"intent":"i","plan":null})", R"({"kind":"plan","data":{"intent":"i","plan":null,"threadId":null}})"},
      {"confirm", "confirm", R"({"confirmId":"c","summary":"s"})", R"({"kind":"confirm","data":{"confirmId":"c","summary":"s","toolName":null}})"},
      {"question", "question", R"({"questionId":"q","question":"?"})",
       R"({"kind":"question","data":{"questionId":"q","question":"?","options":null}})"},
      {"clarify", "clarify", R"({"reason":"x"})", R"({"kind":"clarify","data":{"reason":"x"}})"},
      {"refused", "refused", R"({"reason":"x"})", R"({"kind":"refused","data":{"reason":"x"}})"},
      {"handoff", "handoff", R"({"agentId":"a","taskId":"t"})", R"({"kind":"handoff","data":{"agentId":"a","taskId":"t","threadId":null}})"},
      {"agent_addressed", "agent_addressed", R"({"agentId":"a"})",
       R"({"kind":"agent_addressed","data":{"agentId":"a","channel":null,"senderHumanId":null}})"},
      {"agent_working", "agent_working", R"({"agentId":"a","agentName":"n","threadId":"t"})",
       R"({"kind":"agent_working","data":{"agentId":"a","agentName":"n","threadId":"t"}})"},
      {"accepted", "accepted", R"({})", R"({"kind":"accepted","data":{"requestId":null}})"},
      {"final snake spellings", "final", R"({"text":"t","usage":{"inputTokens":1,"outputTokens":2,"cost_usd_micros":7},"stopped_reason":"end"})",
       R"({"kind":"final","data":{"text":"t","usage":{"inputTokens":1,"outputTokens":2,"cacheReadTokens":null,"cacheCreationTokens":null,"costUsdMicros":7},"stoppedReason":"end"}})"},
      {"final usage array", "final", R"({"text":"","usage":[1,2,3,null,5]})",
       R"({"kind":"final","data":{"text":"","usage":{"inputTokens":1,"outputTokens":2,"cacheReadTokens":3,"cacheCreationTokens":null,"costUsdMicros":5}}})"},
      {"cache snake, ratio 1", "cache", R"({"read_tokens":1,"write_tokens":2,"ratio":1})",
       R"({"kind":"cache","data":{"readTokens":1,"writeTokens":2,"ratio":1.0}})"},
      {"text_retract max", "text_retract", R"({"keep":18446744073709551615})",
       R"({"kind":"text_retract","data":{"keep":18446744073709551615}})"},
      {"tool_search defaults", "tool_search", R"({"query":"q"})", R"({"kind":"tool_search","data":{"query":"q","count":0,"tools":[]}})"},
      {"compaction", "compaction", R"({})", R"({"kind":"compaction","data":{"summary":null}})"},
      {"error", "error", R"({"message":"m","extra":1})", R"({"kind":"error","data":{"message":"m"}})"},
      {"done ignores members", "done", R"({"x":1})", R"({"kind":"done","data":{}})"},
      {"escapes", "token", "{\"text\":\"q\\\"\\n\\u001f\\u00e9/\"}",
       "{\"kind\":\"token\",\"data\":{\"text\":\"q\\\"\\n\\u001f\xc3\xa9/\",\"gatewayKind\":null}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(roundtrip(c.kind, c.data), c.written);
  }
}

// Both kind and data are required. Kind may be a string or a one-key map whose value is null, and
// an unknown name lists every kind in table order. Missing members are reported in table order, so
// step_start with empty data names toolName before callId. With text and gatewayKind both of the
// wrong type, the gatewayKind error is the one reported. readTokens and read_tokens together count
// as a duplicate, and keep must be a non-negative integer. A usage array must have exactly five
// elements, with different texts for too few and too many.
TEST(ChatFrame, DecodeErrorTexts) {
  struct Case {
    const char* name;
    const char* object;
    const char* error;
  };
  const Case cases[] = {
      {"missing kind", R"({"data":{}})", "missing field `kind`"},
      {"missing data", R"({"kind":"done"})", "missing field `data`"},
      {"unknown variant", R"({"kind":"Token","data":{}})",
       "unknown variant `Token`, expected one of `token`, `reasoning`, `step_start`, `step_finish`, `plan`, `confirm`, "
       "`question`, `clarify`, `refused`, `handoff`, `agent_addressed`, `agent_working`, `accepted`, `final`, `cache`, "
       "`text_retract`, `tool_search`, `compaction`, `error`, `done`"},
      {"hyphen", R"({"kind":"step-start","data":{}})", nullptr},
      {"kind map ok", R"({"kind":{"done":null},"data":{}})", ""},
      {"kind map two keys", R"({"kind":{"done":null,"token":null},"data":{}})",
       "invalid value: map, expected map with a single key"},
      {"kind map not unit", R"({"kind":{"done":1},"data":{}})", "invalid type: integer `1`, expected unit"},
      {"kind number", R"({"kind":3,"data":{}})", "invalid type: integer `3`, expected string or map"},
      {"data null", R"({"kind":"done","data":null})", "invalid type: null, expected struct variant ChatFrame::Done"},
      {"data array", R"({"kind":"step_start","data":[]})", "invalid type: sequence, expected struct variant ChatFrame::StepStart"},
      {"gatewayKind number", R"({"kind":"token","data":{"text":"a","gatewayKind":5}})",
       "invalid type: integer `5`, expected a string"},
      {"first key wins", R"({"kind":"token","data":{"text":1,"gatewayKind":5}})",
       "invalid type: integer `5`, expected a string"},
      {"missing first in table order", R"({"kind":"step_start","data":{}})", "missing field `toolName`"},
      {"missing callId", R"({"kind":"step_start","data":{"toolName":"t"}})", "missing field `callId`"},
      {"missing plan", R"({"kind":"plan","data":{"intent":"i"}})", "missing field `plan`"},
      {"tools null", R"({"kind":"tool_search","data":{"query":"q","tools":null}})",
       "invalid type: null, expected a sequence"},
      {"tools element", R"({"kind":"tool_search","data":{"query":"q","tools":[1]}})",
       "invalid type: integer `1`, expected a string"},
      {"duplicate spelling", R"({"kind":"cache","data":{"readTokens":1,"read_tokens":1,"writeTokens":1,"ratio":0}})",
       "duplicate field `readTokens`"},
      {"ratio null", R"({"kind":"cache","data":{"readTokens":1,"writeTokens":1,"ratio":null}})",
       "invalid type: null, expected f64"},
      {"keep negative", R"({"kind":"text_retract","data":{"keep":-1}})", "invalid value: integer `-1`, expected u64"},
      {"keep fraction", R"({"kind":"text_retract","data":{"keep":2.5}})",
       "invalid type: floating point `2.5`, expected u64"},
      {"keep string", R"({"kind":"text_retract","data":{"keep":"1"}})", "invalid type: string \"1\", expected u64"},
      {"usage short", R"({"kind":"final","data":{"text":"","usage":[1,2,3,4]}})",
       "invalid length 4, expected struct TokenUsage with 5 elements"},
      {"usage long", R"({"kind":"final","data":{"text":"","usage":[1,2,3,4,5,6]}})",
       "invalid length 6, expected 5 elements in sequence"},
      {"usage string", R"({"kind":"final","data":{"text":"","usage":"x"}})",
       "invalid type: string \"x\", expected struct TokenUsage"},
      {"usage missing inner", R"({"kind":"final","data":{"text":"","usage":{"inputTokens":1}}})",
       "missing field `outputTokens`"},
      {"usage snake has no input spelling", R"({"kind":"final","data":{"text":"","usage":{"input_tokens":1,"outputTokens":1}}})",
       "missing field `inputTokens`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = json::parse(c.object);
    ASSERT_TRUE(value.has_value());
    auto frame = chat::read_chat_frame_value(*value);
    // A null error checks only the message prefix, and an empty one expects the object to decode.
    if (c.error == nullptr) {
      ASSERT_FALSE(frame.has_value());
      EXPECT_TRUE(frame.error().starts_with("unknown variant `step-start`"));
    } else if (*c.error == '\0') {
      EXPECT_TRUE(frame.has_value());
    } else {
      ASSERT_FALSE(frame.has_value());
      EXPECT_EQ(frame.error(), c.error);
    }
  }
}

// A built Final with default usage writes zero token counts, null cache counts, and neither
// costUsdMicros nor stoppedReason. NaN and infinity have no JSON number form, so the ratio is
// written as null, while a finite 0.25 is written as is.
TEST(ChatFrame, WritesBuiltFrames) {
  EXPECT_EQ(chat::write_chat_frame(ChatFrame{ChatFrame::Final{"", {}, std::nullopt}}),
            R"({"kind":"final","data":{"text":"","usage":{"inputTokens":0,"outputTokens":0,"cacheReadTokens":null,"cacheCreationTokens":null}}})");
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(chat::write_chat_frame(ChatFrame{ChatFrame::Cache{1, 2, bad}}),
              R"({"kind":"cache","data":{"readTokens":1,"writeTokens":2,"ratio":null}})");
  }
  EXPECT_EQ(chat::write_chat_frame(ChatFrame{ChatFrame::Cache{1, 2, 0.25}}),
            R"({"kind":"cache","data":{"readTokens":1,"writeTokens":2,"ratio":0.25}})");
}
