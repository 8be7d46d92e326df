// The mask pipeline over a scripted detector: what is masked, reported, refused, and restored.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <thread>

#include "masking/pipeline.hpp"
#include "masking/person.hpp"
#include "masking/scan.hpp"
#include "runtime/utf8.hpp"
#include "unicode/unicode.hpp"

namespace corvanelle::masking {
namespace {

// A detector that reports every occurrence of its needles.
struct Needle {
  // Exact bytes to find. Every occurrence becomes one detection.
  std::string text;
  PiiKind kind;
  Certainty certainty;
  // The reason code written on each detection, unless the needle sets its own.
  std::string_view detector = "scripted";
};
// The detector ignores Findings. It searches again from at + 1, so overlapping occurrences are all
// reported. Output is ordered by needle and then by position, not by position alone.
Detector scripted(std::vector<Needle> needles) {
  return [needles = std::move(needles)](std::string_view text, Findings) {
    std::vector<Detection> out;
    for (const auto& n : needles) {
      for (auto at = text.find(n.text); at != std::string_view::npos; at = text.find(n.text, at + 1)) {
        push_detection(out, n.kind, at, at + n.text.size(), n.text, n.certainty, n.detector);
      }
    }
    return out;
  };
}

// One store is shared by all calls within a test, so vaults and the placeholder counter build up
// across them.
struct PipelineFixture : ::testing::Test {
  VaultStore store;
  std::expected<MaskOutcome, std::string> mask(std::string_view text, const Detector& d,
                                               std::vector<Promotion> promote = {},
                                               std::vector<MentionSpan> mentions = {},
                                               std::optional<std::string> vault = std::nullopt) {
    // Passes 0 unmasked attachments. The tests that need a count call mask_core directly.
    return mask_core(store, std::move(vault), text, promote, 0, mentions, d);
  }
  std::uint64_t leases_of(const std::string& id) {
    auto s = vault_status(store, id);
    // 99 marks a vault that no longer exists. No real lease count in these tests comes near it.
    return s ? s->leases : 99;
  }
};

// Masking and then unmasking must restore the text, and `restored` counts the placeholders
// replaced.
TEST_F(PipelineFixture, MaskAndUnmaskRoundTrip) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Needle> needles;
    std::string masked;
    std::uint64_t restored;
  };
  const Case cases[] = {
      {"repeated name", "Ali Veli ile Ali Veli", {{"Ali Veli", PiiKind::Person, Certainty::Heuristic}},
       "[KISI_1] ile [KISI_1]", 2},
      {"surname alone later", "Ayşe Yılmaz geldi. Yılmaz gitti.",
       {{"Ayşe Yılmaz", PiiKind::Person, Certainty::Heuristic}}, "[KISI_1] geldi. [KISI_1] gitti.", 2},
      {"capital I folds to dotless", "IŞIK ve Işık", {{"IŞIK", PiiKind::Person, Certainty::Heuristic},
                                                       {"Işık", PiiKind::Person, Certainty::Heuristic}},
       "[KISI_1] ve [KISI_1]", 2},
      {"capital I and small i differ", "Ilgaz ve ılgaz ve ilgaz",
       {{"Ilgaz", PiiKind::Person, Certainty::Heuristic}, {"ilgaz", PiiKind::Person, Certainty::Heuristic}},
       "[KISI_1] ve ılgaz ve [KISI_2]", 2},
      {"two kinds", "x@y.tr 05321234567", {{"x@y.tr", PiiKind::Email, Certainty::Strong},
                                            {"05321234567", PiiKind::Phone, Certainty::Strong}},
       "[EPOSTA_1] [TELEFON_2]", 2},
      {"empty text", "", {}, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VaultStore fresh;
    // The count of 3 unmasked attachments is only carried into the receipt.
    auto out = mask_core(fresh, std::nullopt, c.text, {}, 3, {}, scripted(c.needles));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->text, c.masked);
    EXPECT_TRUE(out->clean);
    EXPECT_TRUE(out->lease_id.has_value());
    EXPECT_EQ(out->receipt.unmasked_attachments, 3u);
    auto back = unmask_placeholders(fresh, out->vault_id, out->text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->restored, c.restored);
    EXPECT_TRUE(back->unresolved.empty());
    // Aliases restore the full name they stand for.
    if (std::string_view(c.name) == "surname alone later") {
      EXPECT_EQ(back->text, "Ayşe Yılmaz geldi. Ayşe Yılmaz gitti.");
      ASSERT_EQ(out->masked.size(), 2u);
      EXPECT_EQ(out->masked[1].detector, "person-alias");
      EXPECT_EQ(out->masked[1].original, "Yılmaz");
      EXPECT_EQ(out->masked[1].certainty, Certainty::Heuristic);
    } else if (std::string_view(c.name) != "capital I folds to dotless") {
      EXPECT_EQ(back->text, c.text);
    }
  }
}

// Overlap rules: a longer span beats a higher certainty. At equal length, a kind below NationalId
// wins. Weak findings that overlap no masked span are listed as candidates, not masked.
TEST_F(PipelineFixture, OverlapsAndCandidates) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Needle> needles;
    std::vector<Promotion> promote;
    std::string masked;
    std::vector<std::string> candidates;
  };
  const Case cases[] = {
      {"turkish kind beats national id of equal length",
       "12345678901",
       {{"12345678901", PiiKind::NationalId, Certainty::Validated},
        {"12345678901", PiiKind::Tckn, Certainty::Validated}},
       {},
       "[TCKN_1]",
       {}},
      {"longer span beats higher certainty", "ab cd",
       {{"cd", PiiKind::Phone, Certainty::Validated}, {"ab cd", PiiKind::Address, Certainty::Heuristic}}, {},
       "[ADRES_1]", {}},
      {"promotion loses to a longer detected span", "ab cd ef", {{"ab cd", PiiKind::Address, Certainty::Strong}},
       {{3, 5, PiiKind::Person}}, "[ADRES_1] ef", {}},
      {"promotion of a free span", "ab cd ef", {}, {{6, 8, PiiKind::Plate}}, "ab cd [PLAKA_1]", {}},
      {"weak overlapping a masked span is no candidate", "ab cd ef",
       {{"ab cd", PiiKind::Address, Certainty::Strong}, {"cd", PiiKind::CaseNumber, Certainty::Weak},
        {"ef", PiiKind::Plate, Certainty::Weak}},
       {}, "[ADRES_1] ef", {"ef"}},
      {"adjacent same identity merges", "Ali Ali", {{"Ali", PiiKind::Person, Certainty::Heuristic}}, {}, "[KISI_1]",
       {}},
      {"a loser between two winners keeps its uncovered middle", "abcdefgh x ijklmnop",
       {{"abcdefgh", PiiKind::Address, Certainty::Strong}, {"ijklmnop", PiiKind::Court, Certainty::Strong},
        {"gh x ij", PiiKind::CreditCard, Certainty::Validated}},
       {}, "[ADRES_1] [KART_2] [MAHKEME_3]", {}},
      {"a promotion that loses, loses whole", "ab cd ef", {{"ab cd", PiiKind::Address, Certainty::Strong}},
       {{3, 7, PiiKind::Person}}, "[ADRES_1] ef", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VaultStore fresh;
    auto out = mask_core(fresh, std::nullopt, c.text, c.promote, 0, {}, scripted(c.needles));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->text, c.masked);
    std::vector<std::string> got;
    for (const auto& r : out->candidates) got.push_back(r.text);
    EXPECT_EQ(got, c.candidates);
    EXPECT_EQ(out->receipt.candidates, c.candidates.size());
    // A promotion is counted only when one was given and it did not lose to the address.
    EXPECT_EQ(out->receipt.promoted, c.promote.empty() || c.masked.starts_with("[ADRES") ? 0u : 1u);
  }
}

// The mention covers bytes 0 to 9. Only the promoted "Ali" at bytes 1 to 4 is masked inside it.
// The later full "Ali Veli" gets its own [KISI_2], so the count for KISI is 2.
TEST_F(PipelineFixture, MentionsAreLeftAlone) {
  // "@Ali Veli" is a mention; a promotion inside it is still masked, but the surname beside it is not taken
  // for an alias of the other "Ali Veli".
  std::string text = "@Ali Veli ve Ali Veli";
  auto out = mask(text, scripted({{"Ali Veli", PiiKind::Person, Certainty::Heuristic}}), {{1, 4, PiiKind::Person}},
                  {{0, 9, "u1"}});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->text, "@[KISI_1] Veli ve [KISI_2]");
  ASSERT_EQ(out->excluded_mentions.size(), 1u);
  EXPECT_EQ(out->excluded_mentions[0].text, "@Ali Veli");
  EXPECT_EQ(out->excluded_mentions[0].id, "u1");
  EXPECT_EQ(out->receipt.promoted, 1u);
  EXPECT_EQ(out->receipt.counts, (std::map<std::string, std::uint64_t>{{"KISI", 2}}));
}

// Selections must lie within the text, on character boundaries, and be non-empty and in order. Any
// other selection gets the same fixed message.
TEST_F(PipelineFixture, SelectionMismatch) {
  const std::string text = "şu";  // "ş" is two bytes
  struct Case {
    const char* name;
    std::vector<Promotion> promote;
    std::vector<MentionSpan> mentions;
  };
  const Case cases[] = {
      {"promotion splits a character", {{0, 1, PiiKind::Person}}, {}},
      {"promotion beyond the text", {{0, 4, PiiKind::Person}}, {}},
      {"promotion empty", {{2, 2, PiiKind::Person}}, {}},
      {"promotion reversed", {{3, 2, PiiKind::Person}}, {}},
      {"mention splits a character", {}, {{1, 3, "m"}}},
      {"mention beyond the text", {}, {{0, 9, "m"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = mask(text, scripted({}), c.promote, c.mentions);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "that selection does not match the text being masked, so nothing was changed");
  }
  // The vaults those calls created remain, empty and without a lease.
  EXPECT_EQ(store.vaults.size(), std::size(cases));
  for (const auto& [id, v] : store.vaults) {
    EXPECT_TRUE(v.leases.empty());
    EXPECT_TRUE(v.originals.empty());
  }
}

// The mention at bytes 0 to 18 keeps the first e-mail and the phone in the output. The check on
// the output finds them and refuses, listing their labels, even though the last e-mail was masked.
TEST_F(PipelineFixture, RefusalWhenAStrongFindingSurvives) {
  // The mention keeps two strong findings in the text; the check on the output finds them.
  std::string text = "a@b.tr 05321234567 a@b.tr";
  Detector d = scripted({{"a@b.tr", PiiKind::Email, Certainty::Strong},
                         {"05321234567", PiiKind::Phone, Certainty::Strong}});
  auto out = mask(text, d, {}, {{0, 18, "m"}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(),
            "masking did not fully succeed — EPOSTA, TELEFON was still detectable in the masked text, \t\t so nothing "
            "was sent. Please report this document's shape to Corvanelle.");
  ASSERT_EQ(store.vaults.size(), 1u);
  // The refused call keeps its vault but holds no lease on it.
  EXPECT_EQ(leases_of(store.vaults.begin()->first), 0u);  // the lease was released

  // With nothing masked at all the output is the input: its strong findings are what the check finds.
  auto untouched = mask("a@b.tr 05321234567", d, {}, {{0, 18, "m"}});
  ASSERT_FALSE(untouched);
  EXPECT_EQ(untouched.error(),
            "masking did not fully succeed — EPOSTA, TELEFON was still detectable in the masked text, \t\t so nothing "
            "was sent. Please report this document's shape to Corvanelle.");
  // A weak finding is neither masked nor counted as residual. It appears only as a candidate.
  auto weak_only = mask("a@b.tr", scripted({{"a@b.tr", PiiKind::Email, Certainty::Weak}}));
  ASSERT_TRUE(weak_only) << weak_only.error();
  EXPECT_TRUE(weak_only->residual.empty());
  EXPECT_EQ(weak_only->candidates.size(), 1u);
}

// A vault id that was never issued and a vault closed during detection give the same message. So
// mask looks the vault up again after detection, and unmask also fails on the closed vault.
TEST_F(PipelineFixture, SessionEnded) {
  const std::string ended = "the masking session for this document has ended, so names cannot be restored";
  auto unknown = mask("x", scripted({}), {}, {}, "mv_1_999");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), ended);

  // The vault disappears while the text is being examined (another thread closed it).
  std::string id = create_vault(store);
  Detector closing = [&](std::string_view, Findings) {
    close_vault(store, id);
    return std::vector<Detection>{};
  };
  auto gone = mask("x", closing, {}, {}, id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), ended);

  auto un = unmask_placeholders(store, id, "[KISI_1]");
  ASSERT_FALSE(un);
  EXPECT_EQ(message(un.error()), ended);
}

// Exactly kMaxMaskTextBytes is accepted and one byte more is refused. The vault count stays at 1
// from the accepted call, so the size is checked before any vault is made.
TEST_F(PipelineFixture, SizeLimit) {
  std::string exact(kMaxMaskTextBytes, 'a');
  auto ok = mask(exact, scripted({}));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->text.size(), exact.size());
  exact.push_back('a');
  auto refused = mask(exact, scripted({}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "that text is 2048 KB; masking handles up to 2048 KB at a time — split it and mask each part into the "
            "same session");
  EXPECT_TRUE(store.vaults.size() == 1u);  // the refused call created nothing
}

// Placeholder numbers come from one counter for the whole store, so a second vault gets [KISI_2].
TEST_F(PipelineFixture, PlaceholderNumbersRunAcrossVaultsAndBeyond32Bits) {
  Detector d = scripted({{"Ali", PiiKind::Person, Certainty::Heuristic}});
  auto first = mask("Ali", d);
  auto second = mask("Ali", d);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->text, "[KISI_1]");
  EXPECT_EQ(second->text, "[KISI_2]");

  struct Case {
    std::uint64_t counter;
    const char* placeholder;
  };
  // Each number is the stored counter + 1. For example, 4294967295 gives 4294967296, past 32 bits,
  // and UINT64_MAX − 1 gives the 20-digit UINT64_MAX. Unmask must read these back inside angle
  // brackets.
  const Case cases[] = {{999999, "[KISI_1000000]"}, {4294967295u, "[KISI_4294967296]"},
                        {UINT64_MAX - 1, "[KISI_18446744073709551615]"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.placeholder);
    store.placeholder_counter->store(c.counter);
    auto out = mask("Ali", d);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->text, c.placeholder);
    auto back = unmask_placeholders(store, out->vault_id, std::string("<") + c.placeholder + ">");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->text, "<Ali>");
    EXPECT_EQ(back->restored, 1u);
  }
}

// A placeholder's label ignores case. Its number must be written exactly: a leading zero does not
// match and is reported. An unknown number is reported once, in upper case. An unknown label, or
// more than 20 digits, is not a placeholder at all.
TEST_F(PipelineFixture, Unmask) {
  auto out = mask("Ali", scripted({{"Ali", PiiKind::Person, Certainty::Heuristic}}));
  ASSERT_TRUE(out);
  ASSERT_EQ(out->text, "[KISI_1]");
  struct Case {
    const char* name;
    const char* text;
    const char* restored_text;
    std::uint64_t restored;
    std::vector<std::string> unresolved;
  };
  const Case cases[] = {
      {"label case ignored", "[KISI_1] [kisi_1] [Kisi_1]", "Ali Ali Ali", 3, {}},
      {"leading zero", "[KISI_01]", "[KISI_01]", 0, {"[KISI_01]"}},
      {"unknown label untouched", "[ABC_1]", "[ABC_1]", 0, {}},
      {"unknown listed once, upper-cased", "[KISI_9] [kisi_9] [KISI_9]", "[KISI_9] [kisi_9] [KISI_9]", 0,
       {"[KISI_9]"}},
      {"beyond 20 digits is no placeholder", "[KISI_123456789012345678901]", "[KISI_123456789012345678901]", 0, {}},
      {"no placeholders", "merhaba", "merhaba", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto back = unmask_placeholders(store, out->vault_id, c.text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->text, c.restored_text);
    EXPECT_EQ(back->restored, c.restored);
    EXPECT_EQ(back->unresolved, c.unresolved);
  }
}

// With no detector argument, mask_core runs the built-in detectors, country formats included: ABN
// becomes TAXNO and SSN becomes NATIONALID. "Yılmaz" before "Hanım" becomes an alias of [KISI_1].
TEST(MaskWithTurkishDetectors, RoundTrip) {
  VaultStore store;
  const std::string text =
      "Sayın Ayşe Yılmaz, T.C. kimlik no 10000000146, e-posta ayse@ornek.com. ABN 51 824 753 556, "
      "SSN 123-45-6789. Yılmaz Hanım aradı.";
  auto out = mask_core(store, std::nullopt, text, {}, 0, {});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->text,
            "Sayın [KISI_1], T.C. kimlik no [TCKN_2], e-posta [EPOSTA_3]. ABN [TAXNO_4], SSN [NATIONALID_5]. "
            "[KISI_1] Hanım aradı.");
  auto back = unmask_placeholders(store, out->vault_id, out->text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->text,
            "Sayın Ayşe Yılmaz, T.C. kimlik no 10000000146, e-posta ayse@ornek.com. ABN 51 824 753 556, "
            "SSN 123-45-6789. Ayşe Yılmaz Hanım aradı.");
}

// A finding that loses to a longer one reaching into it is masked in the part the winner leaves: nothing of it
// stays in the text (where it would leak, or be found again by the check on the output and refuse the text).
TEST(MaskWithTurkishDetectors, LosersKeepTheirUncoveredParts) {
  struct Case {
    const char* name;
    std::string text;
    std::string masked;
  };
  const Case cases[] = {
      {"flat number and full stop of an address start a court name on the next line",
       "Ata Caddesi No: 4 Daire 4.\nBursa Asliye Mahkemesi", "[ADRES_1] [MAHKEME_2]"},
      {"court name takes a card's last digits for an ordinal; the head passes the card check",
       "kart 4111 1111 1111 9007.\nBursa Mahkemesi", "kart [KART_1][MAHKEME_2]"},
      {"the same with a head that fails the card check", "kart 4111 1111 1111 1111.\nBursa Mahkemesi",
       "kart [KART_1][MAHKEME_2]"},
      {"court name takes the year of a date of birth for an ordinal", "doğum tarihi 06.06.1992.\nİzmir Mahkemesi",
       "doğum tarihi [DOGUMTARIHI_1][MAHKEME_2]"},
      {"a shorter court name loses to the address and keeps its own words",
       "Ata Caddesi No: 4 Daire 4.\nBursa Mahkemesi", "[ADRES_1].\n[MAHKEME_2]"},
  };
  // For each case the output must match and unmasking must give back the input exactly, so the
  // parts kept from losing findings lose no bytes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VaultStore store;
    auto out = mask_core(store, std::nullopt, c.text, {}, 0, {});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->text, c.masked);
    auto back = unmask_placeholders(store, out->vault_id, out->text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->text, c.text);
  }
}

// Four threads mask while now and then clearing every vault. Calls that hit a cleared vault fail
// and are skipped. Every placeholder issued must still be unique, so clearing vaults never resets
// the counter.
TEST(MaskWithTurkishDetectors, ConcurrentCallsAndSignOut) {
  VaultStore store;
  std::vector<std::vector<std::string>> placeholders(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        auto out = mask_core(store, std::nullopt, "e-posta kisi" + std::to_string(t * 100 + i) + "@ornek.com", {},
                             0, {});
        // Each text holds exactly one address, so at(0) is its placeholder.
        if (out) placeholders[t].push_back(out->masked.at(0).placeholder);
        if (i % 10 == 0) clear_all_vaults(store);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  std::size_t total = 0;
  for (const auto& p : placeholders) {
    all.insert(p.begin(), p.end());
    total += p.size();
  }
  EXPECT_EQ(all.size(), total);  // every placeholder number issued once
}

// Aliases with the same canonical name, separated only by white space (U+00A0 included), chain
// into one span. Plain detections merge only when their texts are equal: "Ali" and "Ali" give "Ali
// Ali", which no longer equals the third "Ali". A comma stops any merge.
TEST(MergeAdjacent, Chains) {
  auto det = [](std::string_view text, std::uint64_t start, std::uint64_t end, std::optional<std::string> canonical) {
    Detection d;
    d.text = std::string(text.substr(start, end - start));
    d.canonical = std::move(canonical);
    d.start = start;
    d.end = end;
    d.kind = PiiKind::Person;
    d.certainty = Certainty::Heuristic;
    return d;
  };
  struct Case {
    const char* name;
    std::string text;
    bool aliases;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {"aliases chain into one span", "Yılmaz Yılmaz\u00a0 Yılmaz", true, {"Yılmaz Yılmaz\u00a0 Yılmaz"}},
      {"plain detections compare their grown text", "Ali Ali Ali", false, {"Ali Ali", "Ali"}},
      {"a gap that is not white space", "Ali, Ali", false, {"Ali", "Ali"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Detection> in;
    std::string_view word = c.aliases ? "Yılmaz" : "Ali";
    for (auto at = c.text.find(word); at != std::string::npos; at = c.text.find(word, at + 1)) {
      in.push_back(det(c.text, at, at + word.size(),
                       c.aliases ? std::optional<std::string>("Ayşe Yılmaz") : std::nullopt));
    }
    std::vector<std::string> got;
    for (const auto& d : merge_adjacent_detections(c.text, in)) {
      EXPECT_EQ(d.text, c.text.substr(d.start, d.end - d.start));
      got.push_back(d.text);
    }
    EXPECT_EQ(got, c.texts);
  }
}

// The interval-based resolution keeps exactly what the pairwise description keeps.
std::vector<Detection> resolve_pairwise(std::vector<Detection> ds) {
  std::stable_sort(ds.begin(), ds.end(), [](const Detection& a, const Detection& b) {
    auto la = a.end - a.start, lb = b.end - b.start;
    if (la != lb) return la > lb;
    if (a.certainty != b.certainty) return a.certainty > b.certainty;
    bool ta = a.kind < PiiKind::NationalId, tb = b.kind < PiiKind::NationalId;
    if (ta != tb) return ta;
    if (a.cued != b.cued) return a.cued;
    return a.start < b.start;
  });
  std::vector<Detection> kept;
  for (auto& d : ds) {
    bool clash = false;
    for (const auto& k : kept) clash |= d.start < k.end && k.start < d.end;
    if (!clash) kept.push_back(d);
  }
  // The kept detections go back into text order. The sort is stable, so equal starts keep their
  // priority order.
  std::stable_sort(kept.begin(), kept.end(), [](const Detection& a, const Detection& b) { return a.start < b.start; });
  return kept;
}

// The fast resolution must match the pairwise reference on random inputs. Seed 7 makes the 400
// rounds repeat.
TEST(ResolveOverlaps, MatchesThePairwiseRule) {
  std::mt19937 rng(7);
  // Small crowded rounds, then larger ones where the spans spread over a longer text, then spans in order that
  // mostly keep apart (all kept, or one touching, overlapping or empty span among them).
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    const bool large = round >= 300;
    const bool ordered = round >= 350;
    std::vector<Detection> ds;
    int n = 1 + static_cast<int>(rng() % (large ? 600 : 40));
    std::uint64_t at = 0;
    for (int i = 0; i < n; ++i) {
      Detection d;
      d.start = ordered ? at + rng() % 3 : rng() % (large ? 3000 : 60);
      d.end = d.start + (ordered ? 1 + rng() % 5 : rng() % 12);  // empty spans included
      // About 1 in 100 spans moves up to 3 bytes back, into the span before it.
      if (ordered && rng() % 100 == 0) d.start -= std::min<std::uint64_t>(d.start, 3);  // reaches back
      if (ordered && rng() % 200 == 0) d.end = d.start + rng() % 8;
      at = d.end;
      // 5 certainty values, and kinds 0 to 14, which covers every kind up to TaxNumber.
      d.certainty = static_cast<Certainty>(rng() % 5);
      d.kind = static_cast<PiiKind>(rng() % 15);
      d.cued = rng() % 2;
      d.text = std::to_string(i);
      ds.push_back(d);
    }
    EXPECT_EQ(resolve_overlaps(ds), resolve_pairwise(ds));
  }
}

}  // namespace
}  // namespace corvanelle::masking

namespace corvanelle::masking {
namespace {

// Aliases as the whole text's scan finds them: every capitalised word, kept when it is a listed word and overlaps
// no detection. The search for them only between detections must find the same.
std::vector<Detection> aliases_by_whole_scan(std::string_view text, const std::vector<Detection>& ds) {
  // Maps each lowercased word to the canonical name, or else the text, and to the kind.
  // try_emplace keeps the first detection's entry for a word.
  std::map<std::string, std::pair<std::string, PiiKind>> table;
  for (const auto& d : ds) {
    if (d.kind != PiiKind::Person && d.kind != PiiKind::Organization) continue;
    for (const auto& w : split_words_with_offsets(d.text, 0)) {
      std::string_view word = w.text;
      // Non-alphanumeric characters are trimmed from both ends of each word, so "Kaya," gives
      // "Kaya".
      while (!word.empty() && !unicode::is_alphanumeric(runtime::decode_utf8_at(word, 0).code_point))
        word.remove_prefix(runtime::decode_utf8_at(word, 0).length);
      while (!word.empty() && !unicode::is_alphanumeric(unicode::decode_before(word, word.size()).code_point))
        word.remove_suffix(unicode::decode_before(word, word.size()).length);
      std::size_t chars = 0;
      // Counts characters as the bytes that are not UTF-8 continuation bytes, so "Ş" counts as one
      // character and is skipped as shorter than 3.
      for (char c : word) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
      if (chars < 3 || is_stop_word(word)) continue;
      table.try_emplace(turkish_lowercase(word), d.canonical ? *d.canonical : d.text, d.kind);
    }
  }
  std::vector<Detection> out;
  for_each_whole_match(capitalised_word_pattern(), text, [&](const Match& m) {
    for (const auto& d : ds)
      if (m.start(0) < d.end && d.start < m.end(0)) return;
    auto it = table.find(turkish_lowercase(m.group(0)));
    if (it == table.end()) return;
    Detection a;
    a.text = std::string(m.group(0));
    a.canonical = it->second.first;
    a.detector = "person-alias";
    a.start = m.start(0);
    a.end = m.end(0);
    a.certainty = Certainty::Heuristic;
    a.kind = it->second.second;
    out.push_back(std::move(a));
  });
  return out;
}

// The fast alias search must equal the whole-text scan on random texts. The texts use mixed-case
// and dotted/dotless spellings, words too short to count, and empty separators that glue words
// together ("AhmetKaya"). Seed 3 makes the rounds repeat.
TEST(PersonAliases, SearchBetweenDetectionsFindsWhatTheWholeScanFinds) {
  const std::vector<std::string> words = {"Ahmet", "Yılmaz", "YILMAZ", "yılmaz", "Kaya", "Gıda", "AhmetKaya", "İpek",
                                          "ıpek", "Ş", "x", "_", "7"};
  const std::vector<std::string> separators = {" ", " ", "", "\n", ", ", ".", "-", "\u00a0"};
  std::mt19937 rng(3);
  std::size_t total = 0;
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    std::vector<std::size_t> cuts{0};  // mostly where pieces meet, so that detections hold whole names
    const int n = 1 + static_cast<int>(rng() % 24);
    for (int i = 0; i < n; ++i) {
      text += words[rng() % words.size()];
      cuts.push_back(text.size());
      text += separators[rng() % separators.size()];
      cuts.push_back(text.size());
    }
    SCOPED_TRACE(text);
    // Detections of persons (whose words give the table) and of other kinds, some empty, some cutting words.
    for (std::size_t i = 0; i <= text.size(); ++i)
      if (rng() % 8 == 0 && runtime::is_char_boundary(text, i)) cuts.push_back(i);
    std::vector<Detection> ds;
    const int k = static_cast<int>(rng() % 5);
    for (int i = 0; i < k; ++i) {
      std::size_t a = cuts[rng() % cuts.size()], b = cuts[rng() % cuts.size()];
      if (a > b) std::swap(a, b);
      // About 1 in 6 detections is empty.
      if (rng() % 6 == 0) b = a;
      Detection d;
      d.text = text.substr(a, b - a);
      d.start = a;
      d.end = b;
      // About two thirds are persons, whose words feed the alias table. The rest are e-mails,
      // which only block overlapping words.
      d.kind = rng() % 3 ? PiiKind::Person : PiiKind::Email;
      d.certainty = Certainty::Heuristic;
      ds.push_back(std::move(d));
    }
    const auto expected = aliases_by_whole_scan(text, ds);
    EXPECT_EQ(find_person_aliases(text, ds), expected);
    total += expected.size();
  }
  // The sum of aliases found must pass 500, so the comparison is not met only by empty results.
  EXPECT_GT(total, 500u);  // the rounds do find aliases
}

}  // namespace
}  // namespace corvanelle::masking
