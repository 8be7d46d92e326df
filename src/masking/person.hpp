// Recognisers of persons and organisations: the legal-form organisation pattern, the role-cue and
// capitalised-run person detectors, and the word lists they rely on.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <re2/re2.h>

#include "masking/kinds.hpp"

namespace corvanelle::masking {

// One word of a text with its byte offsets in the whole text.
struct Word {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string_view text;
};

// Splits `piece` at runs of Unicode white space; offsets are `offset` + the position in the piece.
std::vector<Word> split_words_with_offsets(std::string_view piece, std::size_t offset);
// A stop word: its Turkish lower-case form equals a listed word, or begins with a listed word of at
// least five characters. Punctuation the word carries takes part in the comparison.
bool is_stop_word(std::string_view word);
// The same for a word already in its Turkish lower-case form.
bool is_folded_stop_word(std::string_view folded);
// Drops stop words from the front, then from the back.
std::span<const Word> trim_stop_words(std::span<const Word> words);
// The listed Turkish given names (lower case); membership is tested with turkish_lowercase.
const std::unordered_set<std::string>& given_name_set();
// Orders a copy by decreasing number of characters, keeping the given order among equals.
std::vector<std::string_view> sort_longest_first(std::span<const std::string_view> words);

extern const std::string_view kRoleCues[29];
extern const std::string_view kStopWords[153];
extern const std::string_view kInstitutionStems[27];
extern const std::string_view kGivenNames[192];

struct PersonPatterns {
  // Group 1 the organisation; group 2, when it took part, ends the organisation (a legal form
  // without its last full stop, followed by a non-word character that the match consumed).
  std::unique_ptr<const re2::RE2> org_legal_form;
  std::unique_ptr<const re2::RE2> role_cue;          // group 1: the capitalised words after the role
  std::unique_ptr<const re2::RE2> capitalised_run;   // whole match
  std::unique_ptr<const re2::RE2> capitalised_word;  // whole match: \p{Lu}\w*
};
// Built once per process on first use; read-only afterwards.
const PersonPatterns& person_patterns();
// One capitalised word (an upper-case letter followed by word characters).
const re2::RE2& capitalised_word_pattern();

// Call f(start, end) for the successive matches of the capitalised-word pattern (an upper-case letter and the word
// characters after it) and of the capitalised-run pattern (such a word and up to four more, each after spaces or
// tabs with at most one line break among them), read off the character tables instead of asking the engine at
// every match.
void for_each_capitalised_word(std::string_view text, const std::function<void(std::size_t, std::size_t)>& f);
void for_each_capitalised_run(std::string_view text, const std::function<void(std::size_t, std::size_t)>& f);

// The start of the value (the capitalised words) of a match [start, end) of the role-cue pattern, which runs to the
// match's end: past the guard character the match may begin with, the role word (no role holds a space, tab or
// colon) and the spaces, tabs and colon that separate it from the value (which begins with a letter).
std::size_t role_value_start(std::string_view text, std::size_t start, std::size_t end);

// Steps of the pipeline: organisations, role-cue persons, capitalised-run persons.
// The person detectors find heuristic and weak persons only, so with Findings::StrongAndAbove only the
// organisations are looked for.
void detect_persons_and_organisations(std::string_view text, std::vector<Detection>& out,
                                      Findings findings = Findings::All);

}  // namespace corvanelle::masking
