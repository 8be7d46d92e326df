// The document masking command with stand-in workers (a shell that echoes or fails), so every step's
// message and the masking of the worker's text can be checked without a document reader.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "masking/document.hpp"

namespace corvanelle::masking {
namespace {

using namespace std::chrono_literals;

// Builds a worker that runs the script under /bin/sh -c, with a time limit of 10 s unless given.
// With "exec cat" the document fed on stdin comes straight back as the extracted text.
pdf::WorkerCommand shell_worker(std::string script, std::chrono::milliseconds limit = 10s) {
  pdf::WorkerCommand cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", std::move(script)};
  cmd.time_limit = limit;
  return cmd;
}

// The answer's JSON text, read back.
nlohmann::ordered_json parsed(const CommandAnswer& answer) { return nlohmann::ordered_json::parse(answer->text); }

// The document's bytes come back as its text.
const pdf::WorkerCommand echo = shell_worker("exec cat");

// One name and one 11-digit number. The masked form below replaces them with [KISI_1] and
// [TCKN_2].
constexpr std::string_view kPerson = "Dava dosyasında Ahmet Yılmaz 10000000146 numarasıyla geçiyor.";

// The call's checks run in a fixed order, and the first one that fails decides the message. A
// missing body fails before the header is read. A raw byte 0x80 or a newline in the header reads
// as no header at all. Then come the decoded bytes as UTF-8, the JSON, the field types and
// repeated keys, and last the vault lookup. Messages are compared by prefix because the
// serialization errors add detail.
TEST(MaskDocument, CallChecksComeFirst) {
  struct Case {
    const char* name;
    std::optional<std::string_view> body;
    std::optional<std::string_view> header;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"JSON call, before the header is looked at", std::nullopt, std::nullopt,
       "invalid argument: expected a raw ArrayBuffer body"},
      {"header absent", kPerson, std::nullopt, "invalid argument: missing x-corvanelle-upload header"},
      {"raw byte 0x80 in the header", kPerson, "%7B%7D\x80", "invalid argument: missing x-corvanelle-upload header"},
      {"control byte in the header", kPerson, "%7B\n%7D", "invalid argument: missing x-corvanelle-upload header"},
      {"decoded header not UTF-8", kPerson, "%FF%FE", "invalid argument: upload metadata not valid UTF-8: "},
      {"not JSON", kPerson, "nope", "serialization: "},
      {"wrong type", kPerson, "%7B%22vaultId%22%3A1%7D", "serialization: invalid type"},
      {"repeated key", kPerson, "%7B%22vaultId%22%3Anull%2C%22vaultId%22%3Anull%7D",
       "serialization: duplicate field `vaultId`"},
      {"array form with an element missing", kPerson, "%5Bnull%5D", "serialization: "},
      {"unknown vault", kPerson, "%7B%22vaultId%22%3A%22mv_nope%22%7D", "the masking session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store per case, so the vault id in the last case is surely unknown.
    VaultStore store;
    auto r = mask_document(store, c.body, c.header, echo);
    ASSERT_FALSE(r.has_value()) << r->text;
    EXPECT_EQ(r.error().substr(0, c.error_prefix.size()), c.error_prefix) << r.error();
  }
}

// In the first call an empty metadata object creates a vault. Later calls that name that vault
// reuse its placeholders, so "Ahmet Yılmaz" is [KISI_1] again. An unknown extra key is accepted.
TEST(MaskDocument, WorkerTextIsMasked) {
  VaultStore store;
  auto first = mask_document(store, kPerson, "%7B%7D", echo);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(parsed(first)["text"], "Dava dosyasında [KISI_1] [TCKN_2] numarasıyla geçiyor.");
  EXPECT_EQ(parsed(first)["receipt"]["unmaskedAttachments"], 0);
  EXPECT_EQ(parsed(first)["excludedMentions"], nlohmann::ordered_json::array());
  const std::string vault = parsed(first)["vaultId"];

  // Same vault (object form), and the same metadata in array form with a mention excluded.
  const std::string again = "%7B%22vaultId%22%3A%22" + vault + "%22%2C%22other%22%3A1%7D";
  auto second = mask_document(store, "Ahmet Yılmaz yine geldi.", again, echo);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(parsed(second)["vaultId"], vault);
  EXPECT_EQ(parsed(second)["text"], "[KISI_1] yine geldi.");

  // Array form: the vault id, then a list of mentions. The mention covers bytes 0 to 5, "Ahmet",
  // and comes back in excludedMentions with its id "u1".
  const std::string array_form = "%5B%22" + vault + "%22%2C%5B%5B0%2C5%2C%22u1%22%5D%5D%5D";
  auto third = mask_document(store, "Ahmet bugün geldi.", array_form, echo);
  ASSERT_TRUE(third.has_value()) << third.error();
  ASSERT_EQ(parsed(third)["excludedMentions"].size(), 1u);
  EXPECT_EQ(parsed(third)["excludedMentions"][0]["id"], "u1");
}

// Checks on the worker's text, made after it runs. Text that is only white space, including U+00A0
// and U+3000, counts as no text. 2,097,152 bytes pass and one byte more is refused. A failing or
// killed worker gives a fixed message, so its stderr ("secret diagnostic") never reaches the
// caller.
TEST(MaskDocument, TextChecks) {
  struct Case {
    const char* name;
    pdf::WorkerCommand worker;
    std::string document;
    std::string error;  // empty: masked
  };
  const std::string no_text =
      "that document has no text to read — it is probably a scan, and masking cannot see inside an image yet, so "
      "nothing was sent";
  const Case cases[] = {
      {"only white space, Unicode included", echo, " \n\t\r\u00a0\u3000\n", no_text},
      {"empty output", shell_worker("cat >/dev/null"), "%PDF-1.4", no_text},
      {"exactly 2 MiB of text", echo, std::string(2'097'152, 'a'), ""},
      {"one byte more", echo, std::string(2'097'153, 'a'),
       "that document holds about 2048 KB of text, past the 2048 KB that can be masked in one pass — nothing was "
       "sent"},
      {"worker fails", shell_worker("cat >/dev/null; echo secret diagnostic >&2; exit 5"), "x",
       "that document could not be read, so nothing was sent"},
      {"worker dies from a signal", shell_worker("kill -9 $$"), "x",
       "that document could not be read, so nothing was sent"},
      {"worker never ends", shell_worker("exec sleep 30", 100ms), "x",
       "that document took too long to read, so nothing was sent"},
      {"worker cannot start", [] {
         // A program path that cannot exist, so the process cannot be started at all.
         pdf::WorkerCommand w;
         w.program = "/nonexistent/worker";
         return w;
       }(), "x", "masking could not start on this machine, so nothing was sent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VaultStore store;
    auto r = mask_document(store, c.document, "%7B%7D", c.worker);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// 67,108,865 bytes is one byte past 64 MiB. The marker is deleted first, so only a worker started
// by this call could create it. Its absence afterwards shows the size was refused before any
// process ran.
TEST(MaskDocument, TooLargeIsRefusedBeforeAnyProcess) {
  VaultStore store;
  const std::string marker = ::testing::TempDir() + "document_test_started";
  std::remove(marker.c_str());
  auto r = mask_document(store, std::string(67'108'865, 'a'), "%7B%7D", shell_worker("touch " + marker));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "that document is 64 MB, which is past what can be masked on this machine");
  EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "no worker was started";
}

// Each invalid byte becomes U+FFFD instead of failing the call: the two bytes 0xFF 0xFE give two
// replacement characters.
TEST(MaskDocument, InvalidUtf8AndLargeOutput) {
  VaultStore store;
  auto bad = mask_document(store, "Ahmet Yılmaz \xff\xfe geldi", "%7B%7D", echo);
  ASSERT_TRUE(bad.has_value()) << bad.error();
  EXPECT_NE(std::string(parsed(bad)["text"]).find("\uFFFD\uFFFD"), std::string::npos);

  // Far more than a pipe's buffer: drained while waiting, not taken for a hung worker.
  std::string big;
  while (big.size() < 1'000'000) big += "Toplantı notları, madde ";
  // A longer limit than the default, so a slow machine still gets 1 MB through cat in time.
  auto large = mask_document(store, big, "%7B%7D", shell_worker("exec cat", 20s));
  ASSERT_TRUE(large.has_value()) << large.error();
  // The same size shows that the repeated phrase had nothing masked and that no output was lost.
  EXPECT_EQ(std::string(parsed(large)["text"]).size(), big.size());
}

}  // namespace
}  // namespace corvanelle::masking
