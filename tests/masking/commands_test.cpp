// The masking commands' JSON, exactly as the front end receives it, and the readers of their arguments.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include "masking/commands.hpp"

namespace corvanelle::masking {
namespace {

using nlohmann::json;
namespace cj = corvanelle::json;
using namespace std::chrono_literals;

// Each test gets its own clock and vault store. The store reads time only through the lambda,
// which holds a copy of the same shared_ptr, so a test moves time by changing *now.
struct CommandsFixture : ::testing::Test {
  std::shared_ptr<Instant> now = std::make_shared<Instant>(Instant{} + 100h);
  // The store takes two durations and a clock. In VaultCommands, the status reports 3589 seconds
  // left after 10.6 s have passed, which matches counting down from the 3600 s value.
  VaultStore store{3600s, 7200s, [n = now] { return *n; }};
  // Rebuilds the id a store is expected to hand out: mv_, the process id, then a counter. Every
  // test starts with a fresh store and expects its first vault to be number 1.
  std::string vault(int n) const { return fmt::format("mv_{}_{}", ::getpid(), n); }
};

TEST_F(CommandsFixture, MaskTextAndUnmaskText) {
  const std::string text = "merhaba dünya";
  // Arguments: the store, the text, nullopt, one person promotion, 2 unmasked attachments, and one
  // excluded mention. Offsets are UTF-8 byte offsets: "merhaba " is 8 bytes and "dünya" takes 6
  // because ü is two bytes, so 8 to 14 covers the whole word.
  auto masked = mask_text(store, text, std::nullopt, {{8, 14, PiiKind::Person}}, 2, {{0, 7, "m1"}});
  ASSERT_TRUE(masked) << masked.error();
  // The promoted span becomes [KISI_1], with certainty human and detector human-promoted. The
  // receipt counts one KISI and echoes the 2 unmasked attachments, and the call takes out lease
  // ml_2 on the new vault. The doubled braces are literal braces for fmt.
  EXPECT_EQ(*masked,
            fmt::format(R"({{"text":"merhaba [KISI_1]","vaultId":"{}","masked":[{{"kind":"person","start":8,)"
                        R"("end":14,"original":"dünya","placeholder":"[KISI_1]","certainty":"human","detector":)"
                        R"("human-promoted"}}],"candidates":[],"residual":[],"clean":true,"receipt":{{"detector":)"
                        R"("tr-det-1","locale":"tr","counts":{{"KISI":1}},"candidates":0,"promoted":1,)"
                        R"("unmaskedAttachments":2}},"excludedMentions":[{{"start":0,"end":7,"text":"merhaba",)"
                        R"("id":"m1"}}],"leaseId":"ml_2"}})",
                        vault(1)));

  // Placeholders resolve regardless of case, so [kisi_1] gives dünya. An unknown placeholder stays
  // in the text every time it appears but is listed once under unresolved, and restored is 1.
  auto back = unmask_text(store, vault(1), "[kisi_1] [KISI_7] [KISI_7]");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, R"({"text":"dünya [KISI_7] [KISI_7]","unresolved":["[KISI_7]"],"restored":1})");

  // An id this store never issued is answered with the session-ended message, not with a different
  // error.
  auto ended = unmask_text(store, "mv_0_0", "x");
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), "the masking session for this document has ended, so names cannot be restored");
  // One byte over kMaxMaskTextBytes is refused, and the message reports the size in KB.
  auto too_long = unmask_text(store, vault(1), std::string(kMaxMaskTextBytes + 1, 'a'));
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(too_long.error().starts_with("that text is 2048 KB;"));
}

// This outcome is built by hand, without a vault. With no lease_id the leaseId key is left out
// entirely. Counts come out in key order, ADRES before TCKN, though ADRES was given second.
// receipt.candidates stays 0 because it is set apart from the candidates list.
TEST_F(CommandsFixture, OutcomeJsonWithCandidatesAndWithoutLease) {
  MaskOutcome m;
  m.text = "t";
  m.vault_id = "mv_1_1";
  m.candidates.push_back({"12", "why", "case-bare", 3, 5, Certainty::Weak, PiiKind::CaseNumber});
  m.receipt.counts = {{"TCKN", 1}, {"ADRES", 2}};
  EXPECT_EQ(to_json_text(m),
            R"({"text":"t","vaultId":"mv_1_1","masked":[],"candidates":[{"kind":"case_number","start":3,"end":5,)"
            R"("text":"12","certainty":"weak","detector":"case-bare","reason":"why"}],"residual":[],"clean":true,)"
            R"("receipt":{"detector":"tr-det-1","locale":"tr","counts":{"ADRES":2,"TCKN":1},"candidates":0,)"
            R"("promoted":0,"unmaskedAttachments":0},"excludedMentions":[]})");
}

// The answer is written by hand; the JSON library, given the same members in the same order, must write the
// same text, whatever the strings hold.
nlohmann::ordered_json library_form(const ReportedDetection& r) {
  nlohmann::ordered_json o;
  o["kind"] = kind_wire_name(r.kind);
  o["start"] = r.start;
  o["end"] = r.end;
  o["text"] = r.text;
  o["certainty"] = certainty_wire_name(r.certainty);
  o["detector"] = r.detector;
  o["reason"] = r.reason;
  return o;
}

// Mirrors the hand-written writer member by member. ordered_json keeps insertion order, so dump()
// writes the keys in this sequence rather than sorted.
nlohmann::ordered_json library_form(const MaskOutcome& m) {
  nlohmann::ordered_json o;
  o["text"] = m.text;
  o["vaultId"] = m.vault_id;
  o["masked"] = nlohmann::ordered_json::array();
  for (const auto& i : m.masked) {
    nlohmann::ordered_json x;
    x["kind"] = kind_wire_name(i.kind);
    x["start"] = i.start;
    x["end"] = i.end;
    x["original"] = i.original;
    x["placeholder"] = i.placeholder;
    x["certainty"] = certainty_wire_name(i.certainty);
    x["detector"] = i.detector;
    o["masked"].push_back(x);
  }
  o["candidates"] = nlohmann::ordered_json::array();
  for (const auto& c : m.candidates) o["candidates"].push_back(library_form(c));
  o["residual"] = nlohmann::ordered_json::array();
  for (const auto& r : m.residual) o["residual"].push_back(library_form(r));
  o["clean"] = m.clean;
  // detector and locale are static members of MaskReceipt, so they read the same in every outcome.
  o["receipt"]["detector"] = MaskReceipt::detector;
  o["receipt"]["locale"] = MaskReceipt::locale;
  o["receipt"]["counts"] = nlohmann::ordered_json::object();
  for (const auto& [label, n] : m.receipt.counts) o["receipt"]["counts"][label] = n;
  o["receipt"]["candidates"] = m.receipt.candidates;
  o["receipt"]["promoted"] = m.receipt.promoted;
  o["receipt"]["unmaskedAttachments"] = m.receipt.unmasked_attachments;
  o["excludedMentions"] = nlohmann::ordered_json::array();
  for (const auto& e : m.excluded_mentions)
    o["excludedMentions"].push_back({{"start", e.start}, {"end", e.end}, {"text", e.text}, {"id", e.id}});
  // leaseId is added only when a lease id is present, matching the omission checked in
  // OutcomeJsonWithCandidatesAndWithoutLease.
  if (m.lease_id) o["leaseId"] = *m.lease_id;
  return o;
}

// Each awkward string goes into every string field of one outcome, and the result is compared with
// the library's dump(). dump() escapes control characters, quotes and backslashes and leaves other
// UTF-8 as it is, so any difference in escaping shows up here.
TEST(AnswerText, WritesWhatTheJsonLibraryWrites) {
  std::string controls;
  // All 32 control characters from 0x00 to 0x1F, including NUL, which a std::string can hold.
  for (char c = 0; c < 0x20; ++c) controls.push_back(c);
  const std::string strings[] = {
      "", "plain", "quote \" and backslash \\", controls, "DEL \x7F", "ş İ ı ğ", "\u20AC \U0001F600",
      "line\u2028separator", "</script><!--", "\xEF\xBF\xBD", "tail\\",
  };
  for (const auto& s : strings) {
    SCOPED_TRACE(s);
    MaskOutcome m;
    m.text = s + " text";
    m.vault_id = "mv_" + s;
    m.masked.push_back({s, "[KISI_" + s + "]", "person-alias", 1, 2, Certainty::Heuristic, PiiKind::Person});
    // An end of ~0ull, the largest unsigned 64-bit value, checks that numbers are written in full,
    // with no sign and no rounding.
    m.masked.push_back({"x", "[TCKN_18446744073709551615]", "tckn-checksum", 0, ~0ull, Certainty::Validated,
                        PiiKind::Tckn});
    const std::string reason = s + " reason";
    m.candidates.push_back({s, reason, "case-bare", 3, 5, Certainty::Weak, PiiKind::CaseNumber});
    m.residual.push_back({s, "", "email", 7, 9, Certainty::Strong, PiiKind::Email});
    // clean is true only for the empty string, so both boolean spellings are compared.
    m.clean = s.empty();
    m.receipt.counts = {{"KISI", 1}, {"ADRES" + s, 2}};
    m.receipt.candidates = 1;
    m.receipt.promoted = 2;
    m.receipt.unmasked_attachments = 3;
    m.excluded_mentions.push_back({s, "id " + s, 4, 6});
    // Only the empty string runs without a lease, so both the present and the absent leaseId are
    // covered.
    if (!s.empty()) m.lease_id = "ml_" + s;
    EXPECT_EQ(to_json_text(m), library_form(m).dump());

    // An unmask answer holds the text, the unresolved placeholders and the restored count,
    // compared with the same three keys in the same order.
    const UnmaskOutcome u{s, {s, "[KISI_1]"}, 7};
    EXPECT_EQ(to_json_text(u), nlohmann::ordered_json({{"text", u.text}, {"unresolved", u.unresolved},
                                                         {"restored", u.restored}}).dump());
  }
}

// One vault and one lease are made, then the clock moves 10.6 s. Status reports whole seconds: 10
// of age and of idle time, and 3600 − 10.6 = 3589.4 left, shown as 3589.
TEST_F(CommandsFixture, VaultCommands) {
  // Even an empty text with no promotions or mentions opens vault 1 and lease ml_2, which the
  // later steps release and close.
  auto masked = mask_text(store, "", std::nullopt, {}, 0, {});
  ASSERT_TRUE(masked);
  const std::string id = vault(1);
  *now += 10600ms;
  struct Case {
    const char* name;
    CommandAnswer answer;
    std::string json;
  };
  // Evaluated in order: each step sees the effects of the steps before.
  std::vector<Case> cases;
  // Each push_back runs its command at once, so the vector records the answers in call order
  // before any is checked.
  cases.push_back({"status", mask_vault_status(store, id),
                   fmt::format(R"({{"vaultId":"{}","entries":0,"ageSeconds":10,"idleSeconds":10,)"
                               R"("expiresInSeconds":3589,"leases":1}})",
                               id)});
  // Releasing a lease id the vault does not hold answers false rather than an error. After the
  // real release the lease count drops to 0, and the times stay the same because the clock has not
  // moved.
  cases.push_back({"release unknown lease", mask_lease_release(store, id, "ml_9"), "false"});
  cases.push_back({"release lease", mask_lease_release(store, id, "ml_2"), "true"});
  cases.push_back({"status after release", mask_vault_status(store, id),
                   fmt::format(R"({{"vaultId":"{}","entries":0,"ageSeconds":10,"idleSeconds":10,)"
                               R"("expiresInSeconds":3589,"leases":0}})",
                               id)});
  // Closing answers true once and false after. The status of a closed vault is JSON null, not an
  // error, since every row must pass ASSERT_TRUE.
  cases.push_back({"close", mask_vault_close(store, id), "true"});
  cases.push_back({"close again", mask_vault_close(store, id), "false"});
  cases.push_back({"status of closed", mask_vault_status(store, id), "null"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.answer);
    EXPECT_EQ(*c.answer, c.json);
  }
}

// The argument readers accept a record either as an object with named fields or as an array in
// field order, and they report failures with fixed message texts.
TEST(CommandArguments, Records) {
  struct Case {
    const char* name;
    const char* json;
    std::string error;  // empty: accepted
  };
  // An empty error means the row must parse to start 3, end 9, person. The kind may also be an
  // object whose only key is the variant name. An extra field is ignored in the object form, while
  // an array must have exactly three elements. The kind list in the error shows that names are
  // matched with case.
  const Case promotions[] = {
      {"object", R"({"start":3,"end":9,"kind":"person"})", ""},
      {"array", R"([3,9,"person"])", ""},
      {"kind as unit object", R"({"start":3,"end":9,"kind":{"person":null},"extra":1})", ""},
      {"missing kind", R"({"start":3,"end":9})", "missing field `kind`"},
      {"capital kind", R"([3,9,"PERSON"])",
       "unknown variant `PERSON`, expected one of `tckn`, `vkn`, `iban`, `credit_card`, `phone`, `email`, "
       "`case_number`, `court`, `person`, `organization`, `address`, `date_of_birth`, `plate`, `national_id`, "
       "`tax_number`"},
      {"negative start", R"([-1,9,"person"])", "invalid value: integer `-1`, expected u64"},
      {"string start", R"(["3",9,"person"])", R"(invalid type: string "3", expected u64)"},
      {"short array", R"([3,9])", "invalid length 2, expected struct Promotion with 3 elements"},
      {"long array", R"([3,9,"person",1])", "invalid length 4, expected 3 elements in sequence"},
      {"not a record", R"(true)", "invalid type: boolean `true`, expected struct Promotion"},
  };
  for (const auto& c : promotions) {
    SCOPED_TRACE(c.name);
    auto p = promotion_from_json(json::parse(c.json));
    if (c.error.empty()) {
      ASSERT_TRUE(p) << p.error();
      EXPECT_EQ(*p, (Promotion{3, 9, PiiKind::Person}));
    } else {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error(), c.error);
    }
  }

  // Straight from the call's text, a repeated key is refused.
  auto dup = cj::decode_text<Promotion>(R"({"start":3,"start":4,"end":9,"kind":"person"})");
  // json::parse keeps one value per object key, so a repeated key can be seen only by decoding the
  // text itself, as here.
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().message.starts_with("duplicate field `start`")) << dup.error().message;

  // Mention spans follow the same object-or-array rule, with id as the required third field.
  auto mention = mention_span_from_json(json::parse(R"([0,4,"u-1"])"));
  ASSERT_TRUE(mention);
  EXPECT_EQ(*mention, (MentionSpan{0, 4, "u-1"}));
  EXPECT_EQ(mention_span_from_json(json::parse(R"({"start":0,"end":4})")).error(), "missing field `id`");

  struct MetaCase {
    const char* name;
    const char* json;
    DocumentMeta meta;
  };
  // Both DocumentMeta fields may be missing or null, and the array form is positional. The
  // one-element array checked below is refused, so the array form needs both positions even when
  // they hold null.
  const MetaCase metas[] = {
      {"empty object", "{}", {}},
      {"nulls", R"({"vaultId":null,"mentions":null})", {}},
      {"array form", R"(["mv_1_1",[[0,4,"u"]]])", {"mv_1_1", {{0, 4, "u"}}}},
      {"array with nulls", R"([null,null])", {}},
  };
  for (const auto& c : metas) {
    SCOPED_TRACE(c.name);
    auto m = document_meta_from_json(json::parse(c.json));
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(*m, c.meta);
  }
  EXPECT_FALSE(document_meta_from_json(json::parse(R"(["mv_1_1"])")));

  // A default json is null, so a pointer to it reads as an empty list, as a null pointer does.
  // Reassigning absent then reuses it for a list with two entries.
  json absent;
  EXPECT_TRUE(promotions_from_json(nullptr)->empty());
  EXPECT_TRUE(promotions_from_json(&absent)->empty());
  EXPECT_EQ(mention_spans_from_json(&(absent = json::parse("[[0,1,\"a\"],[2,3,\"b\"]]")))->size(), 2u);
}

}  // namespace
}  // namespace corvanelle::masking
