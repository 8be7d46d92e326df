// The recognisers read some values off the whole match instead of asking the engine for a capture group, and
// find the capitalised runs off the character tables. Those readings must give exactly what the engine gives, on texts built from the pieces the patterns care
// about (the pattern definitions themselves are checked against a reference engine by pattern_differential.py).
#include "masking/scan.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <tuple>
#include <string>
#include <vector>

#include "masking/person.hpp"
#include "masking/text_patterns.hpp"
#include "masking/turkish.hpp"

namespace corvanelle::masking {
namespace {

using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

// Builds a test text from 1 to 16 pieces, each followed by a random separator. The pieces are the
// digit runs, IBAN and card forms, case and date forms, address words, legal forms and cues the
// patterns react to, plus lone Turkish letters and non-ASCII characters such as a non-breaking
// space and a zero-width joiner.
std::string random_text(std::mt19937& rng) {
  static const std::vector<std::string> pieces = {
      "10000000146", "1234567890", "TR33 0006 1005 1978 6457 8413 26", "TR330006100519786457841326", "DE89",
      "4111 1111 1111 1111", "4111-1111-1111-1111", "2023/145", "2023 / 7", "Atatürk", "Caddesi", "Cad.",
      "Sokak", "sk", "No:", "12/3", "Daire", "5", "Kat", "D", "Kadıköy", "/", "İstanbul", "Ltd.", "Ltd", "Şti.",
      "Şti", "A.Ş.", "A Ş", "AŞ", "aş", "ve", "Limited", "Şirketi", "Av.", "Avukat", "Sayın", "Bay", "Davacı:",
      "Mehmet", "Ayşe", "Şükrü", "Yılmaz", "ş", "ı", "İ", "x", "9", "0", "\u00a0", ",", ".", ":", ";", "'", "(",
      "-", "_", "é", "\u0663", "\u200d", "0532 123 45 67", "+90 (212) 555-12-34", "05321234567", "0090", "E.",
      "K.", "Esas No:", "KARAR", "dosya", "doğum tarihi", "D.T.", "doğumlu", "01.02.1990", "1/2/1990", "+",
      "Esas No: 2023/145", "2023/145 E.", "karar 2021 / 7", "doğum tarihi: 01.02.1990", "1.2.1990 doğumlu",
  };
  // The plain space appears twice, so it is drawn twice as often. The empty separator lets two
  // pieces fuse, as in "Ltd" followed by "Şti", so the patterns also meet joined tokens.
  static const std::vector<std::string> separators = {" ", " ", "", "\n", "\t", "  ", ", ", " : ", ".", "\u00a0",
                                                      "\r\n", " \n\t", "\r", "\n\n", " \r\n "};
  std::string text;
  // rng() % 16 lies in 0..15, so n lies in 1..16.
  const int n = 1 + static_cast<int>(rng() % 16);
  for (int i = 0; i < n; ++i) {
    text += pieces[rng() % pieces.size()];
    text += separators[rng() % separators.size()];
  }
  return text;
}

// The values as the engine's groups give them.
Spans captured(const re2::RE2& re, std::string_view text, bool split) {
  Spans out;
  for_each_value(re, text, split ? 0 : 1, [&](const Match& m) -> std::size_t {
    const std::size_t e = split && m.has(2) ? m.end(2) : m.end(1);
    out.emplace_back(m.start(1), e);
    return split ? e : m.end(1);
  });
  return out;
}

// Each round compares every recogniser's own reading of the values with the engine's capture
// groups, on the same text.
TEST(Scan, ValuesReadOffMatchesEqualWhatTheEngineGives) {
  const auto& n = turkish_number_patterns();
  const auto& t = text_patterns();
  const auto& p = person_patterns();
  // trail_guard is passed straight to for_each_guarded_value. iban_start is the only pattern run
  // without it.
  struct Guarded {
    const char* name;
    const re2::RE2& re;
    bool trail_guard;
  };
  const Guarded guarded[] = {
      {"tckn", *n.tckn, true},           {"vkn", *n.vkn, true},   {"iban_cued", *n.iban_cued, true},
      {"iban_start", *n.iban_start, false}, {"card", *n.card, true}, {"case_bare", *t.case_bare, true},
  };
  std::map<std::string, std::size_t> seen;  // values per pattern over all rounds: none would prove nothing
  // The fixed seed makes all 1500 texts repeat from run to run, so a failure traced with its text
  // can be reproduced.
  std::mt19937 rng(11);
  for (int round = 0; round < 1500; ++round) {
    const std::string text = random_text(rng);
    SCOPED_TRACE(text);
    for (const auto& g : guarded) {
      SCOPED_TRACE(g.name);
      Spans got;
      // The guarded scan reports group 1 spans itself, which are compared with the non-split
      // captures.
      for_each_guarded_value(g.re, text, g.trail_guard,
                             [&](const Match& m) { got.emplace_back(m.start(1), m.end(1)); });
      EXPECT_EQ(got, captured(g.re, text, false));
      seen[g.name] += got.size();
    }
    // For address and org, the value's end is derived from the whole match by end_before_guard.
    // The expected spans are the split captures, so a value the engine gives in two groups must
    // come out as one span.
    for (const auto& [name, re] : {std::pair{"address", t.address.get()}, std::pair{"org", p.org_legal_form.get()}}) {
      SCOPED_TRACE(name);
      Spans got;
      for_each_whole_match(*re, text, [&](const Match& m) -> std::size_t {
        got.emplace_back(m.start(0), end_before_guard(text, m.start(0), m.end(0)));
        return got.back().second;
      });
      EXPECT_EQ(got, captured(*re, text, true));
      seen[name] += got.size();
    }
    // Only phone passes plus as true to digit_value, matching the "+90" and "+" pieces that can
    // lead a phone value.
    for (const auto& [name, re, plus] : {std::tuple{"phone", t.phone.get(), true},
                                         std::tuple{"case_cued", t.case_cued.get(), false},
                                         std::tuple{"case_suffixed", t.case_suffixed.get(), false},
                                         std::tuple{"dob_cued", t.dob_cued.get(), false},
                                         std::tuple{"dob_suffix", t.dob_suffix.get(), false}}) {
      SCOPED_TRACE(name);
      Spans got;
      for_each_whole_match(*re, text, [&](const Match& m) -> std::size_t {
        // digit_value derives the value's start and end from the whole match alone, without asking
        // the engine for groups.
        got.push_back(digit_value(text, m.start(0), m.end(0), plus));
        return got.back().second;
      });
      EXPECT_EQ(got, captured(*re, text, false));
      seen[name] += got.size();
    }
    // The capitalised run and word scanners walk the character tables. They must report exactly
    // the whole matches of their patterns, since these patterns have no groups to compare against.
    for (const auto& [name, re, scan] :
         {std::tuple{"run", p.capitalised_run.get(), &for_each_capitalised_run},
          std::tuple{"word", p.capitalised_word.get(), &for_each_capitalised_word}}) {
      SCOPED_TRACE(name);
      Spans got, engine;
      scan(text, [&](std::size_t s, std::size_t e) { got.emplace_back(s, e); });
      for_each_whole_match(*re, text, [&](const Match& m) { engine.emplace_back(m.start(0), m.end(0)); });
      EXPECT_EQ(got, engine);
      seen[name] += got.size();
    }
    // A role value starts where role_value_start puts it inside the cue match and always ends at
    // the whole match's end.
    Spans roles;
    for_each_whole_match(*p.role_cue, text,
                         [&](const Match& m) { roles.emplace_back(role_value_start(text, m.start(0), m.end(0)), m.end(0)); });
    EXPECT_EQ(roles, captured(*p.role_cue, text, false));
    seen["role"] += roles.size();
  }
  // Each pattern must yield more than 20 values over the 1500 rounds. A pattern that never matched
  // would make its equality checks pass trivially.
  for (const char* name : {"tckn", "vkn", "iban_cued", "iban_start", "card", "case_bare", "address", "org", "role",
                           "phone", "case_cued", "case_suffixed", "dob_cued", "dob_suffix", "run", "word"})
    EXPECT_GT(seen[name], 20u) << name;
}

}  // namespace
}  // namespace corvanelle::masking
