/*
 * Drives the file and gate commands end to end through the app dispatcher. The gateway is pointed
 * at a fake HTTP service, and the save commands go through a recording host whose panel writes
 * into a temp folder. answer_of wraps invoke: it expects the command to be handled, blocks on the
 * call's resolver, and turns a missing answer into a failure result, so each check still has a
 * value to compare. Downloads come back as raw bytes and JSON commands as json values. Argument
 * errors come back as messages that name the key and the command.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "app/call.hpp"
#include "files/service_fixture.hpp"
#include "support/recording_host.hpp"

namespace corvanelle::files {
namespace {

namespace fs = std::filesystem;
using app::testing::invoke;
using nlohmann::json;

// One answer of the dispatcher.
fw::CommandResult answer_of(app::AppState& state, std::string command, std::variant<json, fw::RawBody> payload) {
  auto call = invoke(state, std::move(command), std::move(payload));
  // EXPECT rather than ASSERT, so the helper can still return a value; a failed expectation counts
  // against the calling test.
  EXPECT_TRUE(call.handled);
  // wait blocks until the command's coroutine resolves. An empty optional means it ended without
  // an answer, and the fallback turns that into fail("no answer") so callers always compare
  // against a definite result.
  auto answer = call.resolver->wait();
  EXPECT_TRUE(answer.has_value());
  return answer.value_or(fw::fail("no answer"));
}

TEST(FilesCommands, AnswerThroughTheDispatcher) {
  auto owned = app::testing::make_state();
  app::AppState& state = *owned;
  test::FakeService fake;
  // configured=true points both upstreams at the fake and the token is set, so requests reach the
  // routed handlers instead of stopping at not_initialized.
  testing::point_at(state.gateway, fake, true, "tok");
  // Six bytes including a NUL and 0xff. The length is given explicitly so the NUL does not end the
  // string, and the later comparison proves the body passes through unaltered.
  const std::string bytes("%PDF\x00\xff", 6);
  // The route shows the encoding the command must produce: the slash in run id r/1 becomes %2F and
  // the space in the file name becomes %20, so each id stays a single path segment.
  fake.route("GET", "/v2/runs/r%2F1/artifacts/a%20b.pdf/download", test::reply(200, bytes));
  fake.route("GET", "/v2/conversations/c/files/f/download", test::reply(404, R"({"e":1})"));
  fake.route("POST", "/v2/gates/g/accept", test::reply(200, R"({"ok":true})"));

  // Downloads answer raw bytes.
  auto download = answer_of(state, "chat_download_artifact", json{{"runId", "r/1"}, {"filename", "a b.pdf"}});
  ASSERT_TRUE(download.has_value());
  // A download answers with the RawBytes alternative, not with JSON.
  ASSERT_TRUE(std::holds_alternative<fw::RawBytes>(*download));
  EXPECT_EQ(std::get<fw::RawBytes>(*download).bytes, bytes);

  // The uploaded attachment's record keeps its member order.
  fake.route("PUT", "/v2/chat/attachments/stream",
             test::reply(201, R"({"r2Key":"k/1","sizeBytes":3,"id":"a1","contentType":"x/y","filename":"f"})"));
  // The upload takes a raw body plus its metadata as percent-encoded JSON in a header, so the
  // bytes themselves need no JSON encoding.
  auto uploaded = invoke(state, "chat_upload_attachment",
                         fw::RawBody{"abc", {{"x-corvanelle-upload", "%7B%22conversationId%22%3A%22c%22%2C%22filename%22"
                                                                     "%3A%22f%22%2C%22contentType%22%3A%22x%2Fy%22%7D"}}});
  // The reply lists its members in another order. The expected text shows the record is rewritten
  // in a fixed order: id, filename, contentType, sizeBytes, r2Key.
  EXPECT_EQ(app::testing::answer_text(uploaded),
            R"({"id":"a1","filename":"f","contentType":"x/y","sizeBytes":3,"r2Key":"k/1"})");

  struct Case {
    std::string name;
    std::string command;
    json args;
    bool ok;
    json answer;
  };
  // A 404 download surfaces as an http error object with status and body. Argument problems are
  // plain strings naming the key and the command. save_text_file on the default host, which has no
  // panel, succeeds with false.
  const Case cases[] = {
      {"download failure", "chat_download_file", {{"conversationId", "c"}, {"fileId", "f"}}, false,
       {{"kind", "http"}, {"status", 404}, {"body", R"({"e":1})"}}},
      {"missing id", "chat_download_attachment", {{"conversationId", "c"}}, false,
       "invalid args `attachmentId` for command `chat_download_attachment`: command chat_download_attachment "
       "missing required key attachmentId"},
      {"gate", "gate_decision", {{"gateId", "g"}, {"decision", "accept"}}, true, {{"ok", true}}},
      {"gate id not a string", "gate_decision", {{"gateId", 1}, {"decision", "accept"}}, false,
       "invalid args `gateId` for command `gate_decision`: invalid type: integer `1`, expected a string"},
      {"no panel installed", "save_text_file", {{"suggestedName", "a"}, {"contents", "x"}}, true, false},
  };
  // Every case shares one state, so the routes set above stay in effect throughout the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = answer_of(state, c.command, c.args);
    // ASSERT ends the iteration before get or error is called on the wrong alternative.
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(std::get<json>(*r), c.answer);
    } else {
      EXPECT_EQ(r.error(), c.answer);
    }
  }
}

TEST(FilesCommands, SaveCommandsUseTheHostsPanel) {
  // The pid in the folder name keeps concurrent runs of the test binary apart.
  const fs::path dir = fs::temp_directory_path() / fmt::format("files-commands-{}", ::getpid());
  fs::create_directories(dir);
  test::RecordingHost recorder;
  // Every panel this host shows answers with this one path, so both saves land in saved.bin and
  // the second overwrites the first.
  recorder.save_to = dir / "saved.bin";
  // The state is built on the recorder's host with no gateway configured, which is why the chat
  // save below fails as not_initialized.
  auto owned = app::testing::make_state(recorder.host());
  app::AppState& state = *owned;

  auto text = answer_of(state, "save_text_file", json{{"suggestedName", "notes.md"}, {"contents", "# hi"}});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(std::get<json>(*text), true);
  // The header carries the suggested name and the body is two raw bytes.
  fw::RawBody raw{std::string("\x01\x02", 2), {{"x-corvanelle-upload", "%7B%22suggestedName%22%3A%22b.bin%22%7D"}}};
  auto bytes = answer_of(state, "save_bytes_file", raw);
  ASSERT_TRUE(bytes.has_value());
  std::ifstream in(dir / "saved.bin", std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), std::string("\x01\x02", 2));
  // Signed out: the chat saves fail before any panel.
  auto chat = answer_of(state, "chat_save_attachment",
                        json{{"conversationId", "c"}, {"attachmentId", "a"}, {"filename", "f"}});
  ASSERT_FALSE(chat.has_value());
  EXPECT_EQ(chat.error(), json({{"kind", "not_initialized"}}));
  // Only the two local saves reached the panel; the chat save failed before asking, so there is no
  // third entry.
  EXPECT_EQ(recorder.calls(), (std::vector<std::string>{"save notes.md", "save b.bin"}));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace corvanelle::files
