// Masking through the headless host: the commands as the front end reaches them, answers as JSON lines.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blackbox/host_process.hpp"
#include "pdf/fixtures.hpp"
#include "runtime/base64.hpp"

namespace corvanelle::blackbox {
namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

// Starts one headless host per test on its own data folder and numbers calls from 1, so each
// call's id is unique, as HostProcess::call requires.
class Masking : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid together with the test name keeps folders apart, both between tests in one run and
    // between concurrent runs.
    data_dir_ = std::filesystem::path(::testing::TempDir()) /
                ("blackbox-masking-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(data_dir_);
    host_ = std::make_unique<HostProcess>(std::vector<std::string>{"--data-dir", data_dir_.string()});
    ASSERT_TRUE(host_->started());
  }
  void TearDown() override {
    // The host goes first: its destructor closes the host's input and waits for the process to
    // exit, so the folder is no longer in use when it is removed.
    host_.reset();
    // Errors go into ec, so a failed removal does not throw out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(data_dir_, ec);
  }

  Answer call(const std::string& command, json args) {
    auto a = host_->call({{"id", ++next_id_}, {"command", command}, {"args", std::move(args)}});
    // When no answer comes, the failure is recorded and an empty Answer is returned, so the test
    // goes on and its later checks fail instead.
    if (!a) {
      ADD_FAILURE() << command << ": no answer";
      return {};
    }
    return std::move(*a);
  }
  // Sends the bytes base64-encoded under "raw", with headers beside them, instead of an "args"
  // object.
  Answer raw_call(const std::string& command, const std::string& bytes, json headers) {
    auto a = host_->call({{"id", ++next_id_},
                          {"command", command},
                          {"raw", runtime::base64_encode(bytes)},
                          {"headers", std::move(headers)}});
    if (!a) {
      ADD_FAILURE() << command << ": no answer";
      return {};
    }
    return std::move(*a);
  }
  // The result's member names in the order the line carries them.
  static std::vector<std::string> keys(const Answer& a) {
    std::vector<std::string> out;
    // Parsed again as ordered_json because the plain json in Answer keeps members sorted; only the
    // raw line preserves the host's order.
    const ojson line = ojson::parse(a.line);
    for (const auto& [k, v] : line["result"].items()) out.push_back(k);
    return out;
  }

  std::filesystem::path data_dir_;
  std::unique_ptr<HostProcess> host_;
  int next_id_ = 0;
};

// Holds one person's name and one number; the tests expect each to become a placeholder.
constexpr const char* kText = "Ahmet Yılmaz ile 10000000146 numaralı dosya";

TEST_F(Masking, RoundTripAndVaultLifecycle) {
  // unmaskedAttachments is required (see ArgumentErrors) and comes back inside the receipt.
  auto masked = call("mask_text", {{"text", kText}, {"unmaskedAttachments", 2}});
  ASSERT_EQ(masked.message["ok"], true) << masked.line;
  EXPECT_EQ(keys(masked), (std::vector<std::string>{"text", "vaultId", "masked", "candidates", "residual", "clean",
                                                    "receipt", "excludedMentions", "leaseId"}));
  // Checked on the raw line, so the order of the receipt's members and of its counts is pinned
  // too.
  EXPECT_NE(masked.line.find(R"("receipt":{"detector":"tr-det-1","locale":"tr","counts":{"KISI":1,"TCKN":1},)"),
            std::string::npos)
      << masked.line;
  const json& r = masked.message["result"];
  // The number gets index 2 although it is the first of its kind, so indices here run across kinds
  // in order of appearance.
  EXPECT_EQ(r["text"], "[KISI_1] ile [TCKN_2] numaralı dosya");
  EXPECT_EQ(r["receipt"]["unmaskedAttachments"], 2);
  const std::string vault = r["vaultId"], lease = r["leaseId"];

  // The kind is matched without regard to case ([kisi_1] is restored), but the index must match
  // exactly. [KISI_01] is left and listed once in unresolved even though it appears twice. The
  // unknown kind [ABC_1] is left and not listed.
  auto restored = call("unmask_text", {{"vaultId", vault}, {"text", "[kisi_1]/[TCKN_2] [KISI_01] [ABC_1] [KISI_01]"}});
  ASSERT_EQ(restored.message["ok"], true) << restored.line;
  EXPECT_EQ(keys(restored), (std::vector<std::string>{"text", "unresolved", "restored"}));
  EXPECT_EQ(restored.message["result"]["text"], "Ahmet Yılmaz/10000000146 [KISI_01] [ABC_1] [KISI_01]");
  EXPECT_EQ(restored.message["result"]["unresolved"], json::array({"[KISI_01]"}));
  EXPECT_EQ(restored.message["result"]["restored"], 2);

  auto status = call("mask_vault_status", {{"vaultId", vault}});
  ASSERT_EQ(status.message["ok"], true) << status.line;
  EXPECT_EQ(keys(status), (std::vector<std::string>{"vaultId", "entries", "ageSeconds", "idleSeconds",
                                                    "expiresInSeconds", "leases"}));
  // entries counts the vault's two mappings; leases counts the one lease that the mask_text call
  // opened.
  EXPECT_EQ(status.message["result"]["entries"], 2);
  EXPECT_EQ(status.message["result"]["leases"], 1);

  struct Step {
    const char* command;
    json args;
    json result;
  };
  // Release and close answer true the first time, and false when repeated or for an unknown vault.
  // After close, status answers ok with a null result rather than an error.
  const Step steps[] = {
      {"mask_lease_release", {{"vaultId", vault}, {"leaseId", lease}}, true},
      {"mask_lease_release", {{"vaultId", vault}, {"leaseId", lease}}, false},
      {"mask_lease_release", {{"vaultId", "mv_unknown"}, {"leaseId", lease}}, false},
      {"mask_vault_close", {{"vaultId", vault}}, true},
      {"mask_vault_close", {{"vaultId", vault}}, false},
      {"mask_vault_status", {{"vaultId", vault}}, nullptr},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.command) + " " + s.args.dump());
    auto a = call(s.command, s.args);
    EXPECT_EQ(a.message["ok"], true) << a.line;
    EXPECT_EQ(a.message["result"], s.result);
  }
  // Unmasking against a closed vault is an error, not a text returned unchanged.
  auto ended = call("unmask_text", {{"vaultId", vault}, {"text", "[KISI_1]"}});
  EXPECT_EQ(ended.message["error"],
            "the masking session for this document has ended, so names cannot be restored");
}

TEST_F(Masking, ArgumentErrors) {
  struct Case {
    const char* name;
    const char* command;
    json args;        // null: a raw-byte call
    std::string error;  // exact, or a prefix when it ends with "…"
  };
  // promote names a span with a kind the host rejects; the error is checked by prefix in the table
  // and by its content below.
  const json promote_caps = {{"text", kText}, {"unmaskedAttachments", 0},
                             {"promote", json::array({{{"start", 0}, {"end", 5}, {"kind", "PERSON"}}})}};
  const Case cases[] = {
      {"missing unmaskedAttachments", "mask_text", {{"text", kText}},
       "invalid args `unmaskedAttachments` for command `mask_text`: command mask_text missing required key "
       "unmaskedAttachments"},
      {"bytes instead of arguments", "mask_text", nullptr,
       "invalid args `text` for command `mask_text`: command mask_text expected a value for key text but the IPC "
       "call used a bytes payload"},
      {"unknown kind", "mask_text", promote_caps, "invalid args `promote` for command `mask_text`: …"},
      {"missing vaultId", "unmask_text", {{"text", "x"}},
       "invalid args `vaultId` for command `unmask_text`: command unmask_text missing required key vaultId"},
      {"wrong type", "mask_vault_status", {{"vaultId", 7}}, "invalid args `vaultId` for command `mask_vault_status`: …"},
      {"missing leaseId", "mask_lease_release", {{"vaultId", "v"}},
       "invalid args `leaseId` for command `mask_lease_release`: command mask_lease_release missing required key "
       "leaseId"},
      {"unknown vault", "mask_text", {{"text", kText}, {"unmaskedAttachments", 0}, {"vaultId", "mv_nope"}},
       "the masking session…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null args entry sends three raw bytes instead, checking that a bytes payload is refused
    // where named arguments are expected.
    auto a = c.args.is_null() ? raw_call(c.command, "abc", json::object()) : call(c.command, c.args);
    ASSERT_EQ(a.message["ok"], false) << a.line;
    ASSERT_TRUE(a.message["error"].is_string()) << a.line;
    const std::string error = a.message["error"];
    const std::string ellipsis = "…";
    // An expected message ending in the ellipsis is compared as a prefix, leaving the tail of that
    // error unpinned.
    if (c.error.ends_with(ellipsis)) {
      const std::string prefix = c.error.substr(0, c.error.size() - ellipsis.size());
      EXPECT_EQ(error.substr(0, prefix.size()), prefix) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
  // The unknown-variant message lists the wire names.
  auto caps = call("mask_text", promote_caps);
  // The rejection names the accepted wire spellings, such as tax_number, rather than just echoing
  // the kind given.
  EXPECT_NE(caps.line.find("unknown variant"), std::string::npos) << caps.line;
  EXPECT_NE(caps.line.find("tax_number"), std::string::npos) << caps.line;
}

TEST_F(Masking, Documents) {
  // Documents go as raw bytes together with the upload header; its value here is already
  // percent-encoded.
  const json meta = {{"x-corvanelle-upload", "%7B%7D"}};
  struct Case {
    const char* name;
    std::string document;
    json headers;
    std::string error;  // empty: masked, and the person and the number are placeholders
  };
  const std::string unreadable = "that document could not be read, so nothing was sent";
  // The header name is matched in any letter case. A well-formed PDF whose pages have no text gets
  // its own message about scans, distinct from the one for unreadable bytes.
  const Case cases[] = {
      {"DOCX", pdf::fixtures::docx("<w:p><w:r><w:t>Ahmet Yılmaz 10000000146 ile görüştü</w:t></w:r></w:p>"), meta, ""},
      {"PDF", pdf::fixtures::make_pdf({"Sayın Ahmet Yılmaz,", "TC kimlik 10000000146"}), meta, ""},
      {"plain text, header in capitals", std::string(kText), {{"X-Corvanelle-Upload", "%7B%7D"}}, ""},
      {"broken PDF", "%PDF-1.4\nnot really a document", meta, unreadable},
      {"unknown binary format", std::string("\x00\x01\x02zz", 5), meta, unreadable},
      {"image-only PDF", pdf::fixtures::make_pdf({"", ""}), meta,
       "that document has no text to read — it is probably a scan, and masking cannot see inside an image yet, so "
       "nothing was sent"},
      {"no header", std::string(kText), json::object(), "invalid argument: missing x-corvanelle-upload header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = raw_call("mask_document", c.document, c.headers);
    if (!c.error.empty()) {
      EXPECT_EQ(a.message["error"], c.error) << a.line.substr(0, 400);
      continue;
    }
    ASSERT_EQ(a.message["ok"], true) << a.line.substr(0, 400);
    // For documents only the first member's position is pinned, not the full member order.
    EXPECT_EQ(keys(a).at(0), "text");
    const std::string text = a.message["result"]["text"];
    EXPECT_NE(text.find("[KISI_"), std::string::npos) << text;
    EXPECT_NE(text.find("[TCKN_"), std::string::npos) << text;
    // The number must be gone from the text; a placeholder being present is not enough.
    EXPECT_EQ(text.find("10000000146"), std::string::npos) << text;
    EXPECT_EQ(a.message["result"]["receipt"]["unmaskedAttachments"], 0);
  }
  // Past the size limit (64 MiB and one byte); refused before any worker starts.
  auto large = raw_call("mask_document", std::string(67'108'865, 'a'), meta);
  EXPECT_EQ(large.message["error"], "that document is 64 MB, which is past what can be masked on this machine");

  // A call with an args object is refused, since mask_document takes only a raw body.
  auto json_body = call("mask_document", json::object());
  EXPECT_EQ(json_body.message["error"], "invalid argument: expected a raw ArrayBuffer body");
}

// Clearing the auth token also ends every masking session, so each vault opened before it then
// reports a null status.
TEST_F(Masking, SignOutEmptiesEveryVault) {
  std::vector<std::string> vaults;
  for (int i = 0; i < 2; ++i) {
    // Two separate mask_text calls open two distinct vaults.
    auto a = call("mask_text", {{"text", kText}, {"unmaskedAttachments", 0}});
    ASSERT_EQ(a.message["ok"], true) << a.line;
    vaults.push_back(a.message["result"]["vaultId"]);
  }
  auto cleared = call("auth_token_clear", json::object());
  EXPECT_EQ(cleared.message["ok"], true) << cleared.line;
  for (const auto& v : vaults) {
    SCOPED_TRACE(v);
    auto status = call("mask_vault_status", {{"vaultId", v}});
    EXPECT_EQ(status.message["result"], nullptr) << status.line;
  }
}

}  // namespace
}  // namespace corvanelle::blackbox
