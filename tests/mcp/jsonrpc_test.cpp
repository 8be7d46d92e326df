/*
 * Tests the JSON-RPC reader and writer. read_message sorts one text into the Message variant
 * (request, notification, response, error response) and keeps the message's own text, and refuses
 * anything that is not one strict message. read_messages also accepts a non-empty batch array.
 * write_message emits a fixed member order, and reading that output back and writing it again
 * gives the same text.
 */
#include "mcp/jsonrpc.hpp"

#include <gtest/gtest.h>

namespace corvanelle::mcp {
namespace {

TEST(JsonRpcReader, ClassifiesMessages) {
  struct Case {
    const char* name;
    const char* text;
    // The alternatives are ordered Request 0, Notification 1, Response 2, ErrorResponse 3.
    std::size_t index;  // of the Message alternative
  };
  const Case cases[] = {
      {"request, number id", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", 0},
      {"request, string id, params", R"({"jsonrpc":"2.0","id":"a","method":"x","params":{"k":[1]}})", 0},
      {"notification", R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})", 1},
      {"response", R"({"result":{},"id":7,"jsonrpc":"2.0"})", 2},
      {"error response", R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"nope","data":[1]}})", 3},
      {"error response, null id", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"bad"}})", 3},
      {"unknown members skipped", R"({"jsonrpc":"2.0","id":1,"result":null,"extra":{"a":1}})", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = read_message(c.text);
    ASSERT_TRUE(m.has_value()) << m.error().to_string();
    EXPECT_EQ(m->message.index(), c.index);
    // The kept text is the input verbatim, even when members come in an unusual order, as in the
    // response case.
    EXPECT_EQ(m->text, c.text);
  }
  // The quoted id "7" stays a string id and is not turned into the number 7.
  auto e = read_message(R"({"jsonrpc":"2.0","id":"7","error":{"code":-1,"message":"m","data":{"x":1}}})");
  ASSERT_TRUE(e.has_value());
  const auto& err = std::get<ErrorResponse>(e->message);
  EXPECT_EQ(err.id, RequestId{std::string("7")});
  EXPECT_EQ(err.error.code, -1);
  EXPECT_EQ(err.error.message, "m");
  EXPECT_EQ(*err.error.data, nlohmann::json({{"x", 1}}));
}

TEST(JsonRpcReader, RefusesWhatIsNotOneStrictMessage) {
  struct Case {
    const char* name;
    std::string text;
    const char* message;  // a part of the error text
  };
  // The 70 nested arrays exceed the reader's default depth, so the error names the recursion limit
  // rather than a parse fault.
  const std::string deep = std::string(R"({"jsonrpc":"2.0","id":1,"result":)") + std::string(70, '[') +
                           std::string(70, ']') + "}";
  const Case cases[] = {
      {"duplicate top-level member", R"({"jsonrpc":"2.0","id":1,"id":2,"result":{}})", "duplicate field `id`"},
      {"duplicate nested member", R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"a","name":"b"}]}})",
       "duplicate field `name`"},
      {"wrong version", R"({"jsonrpc":"1.0","id":1,"result":{}})", "expected \"2.0\""},
      {"no version", R"({"id":1,"result":{}})", "missing field `jsonrpc`"},
      {"fractional id", R"({"jsonrpc":"2.0","id":1.5,"result":{}})", "request id"},
      {"null request id", R"({"jsonrpc":"2.0","id":null,"method":"x"})", "cannot be null"},
      {"response without id", R"({"jsonrpc":"2.0","result":{}})", "missing field `id`"},
      {"result and error", R"({"jsonrpc":"2.0","id":1,"result":{},"error":{"code":1,"message":"m"}})", "both"},
      {"params a string", R"({"jsonrpc":"2.0","method":"x","params":"p"})", "params"},
      {"error without code", R"({"jsonrpc":"2.0","id":1,"error":{"message":"m"}})", "missing field `code`"},
      {"nothing to classify", R"({"jsonrpc":"2.0","id":1})", "not a JSON-RPC message"},
      {"not an object", R"([1])", "a JSON-RPC message object"},
      {"trailing text", R"({"jsonrpc":"2.0","id":1,"result":{}} x)", "trailing characters"},
      {"truncated", R"({"jsonrpc":"2.0","id":1,"result":{)", "EOF"},
      {"too deep", deep, "recursion limit"},
      {"html", "<html><body>502</body></html>", "expected value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = read_message(c.text);
    ASSERT_FALSE(m.has_value());
    EXPECT_NE(m.error().to_string().find(c.message), std::string::npos) << m.error().to_string();
  }
  // The size is checked before parsing. 100 spaces against a limit of 99 fails on size, not on the
  // missing value.
  auto big = read_message(std::string(100, ' '), ReadLimits{.max_bytes = 99});
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message, "message too large: 100 bytes (limit 99)");
}

TEST(JsonRpcReader, BatchKeepsEachMessageText) {
  auto batch = read_messages(R"( [ {"jsonrpc":"2.0","method":"n"} ,{"jsonrpc":"2.0","id":2,"result":{"a":1}}] )");
  ASSERT_TRUE(batch.has_value()) << batch.error().to_string();
  ASSERT_EQ(batch->size(), 2u);
  // Each message's text excludes the surrounding spaces, brackets and commas of the batch.
  EXPECT_EQ((*batch)[0].text, R"({"jsonrpc":"2.0","method":"n"})");
  EXPECT_EQ((*batch)[1].text, R"({"jsonrpc":"2.0","id":2,"result":{"a":1}})");
  // An empty batch is refused, and so is a batch holding even one non-message element.
  EXPECT_FALSE(read_messages("[]").has_value());
  EXPECT_FALSE(read_messages(R"([{"jsonrpc":"2.0","method":"n"},1])").has_value());
  // A lone object reads as a batch of one.
  auto single = read_messages(R"({"jsonrpc":"2.0","id":2,"result":{}})");
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(single->size(), 1u);
}

TEST(JsonRpcWriter, WritesInConventionalOrderAndReadsBack) {
  struct Case {
    Message message;
    const char* text;
  };
  // The expected texts fix the writer's layout: jsonrpc, then id, then method and params, result
  // or error. The params keys come out sorted ("b","a" becomes "a","b"), absent params and data
  // are omitted, and a missing error id is written as null.
  const Case cases[] = {
      {Request{RequestId{std::int64_t{0}}, "initialize", nlohmann::json{{"b", 1}, {"a", "x"}}},
       R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"a":"x","b":1}})"},
      {Notification{"notifications/initialized", std::nullopt}, R"({"jsonrpc":"2.0","method":"notifications/initialized"})"},
      {Response{RequestId{std::string("s\"1")}, nlohmann::json::object()}, R"({"jsonrpc":"2.0","id":"s\"1","result":{}})"},
      {ErrorResponse{RequestId{std::int64_t{4}}, ErrorObject{-32601, "Method not found", std::nullopt}},
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"Method not found"}})"},
      {ErrorResponse{std::nullopt, ErrorObject{-32700, "x", nlohmann::json("d")}},
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"x","data":"d"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(write_message(c.message), c.text);
    auto back = read_message(c.text);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    // Writing the read-back message must reproduce the text exactly, which proves that nothing is
    // lost or reordered on the way through.
    EXPECT_EQ(write_message(back->message), c.text);
  }
}

}  // namespace
}  // namespace corvanelle::mcp
