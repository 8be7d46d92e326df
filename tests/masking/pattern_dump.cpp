// Prints the value spans that each recogniser pattern yields, scanned as the recognisers scan them, for the
// differential check of the pattern rewrite (pattern_differential.py). Input: texts separated by NUL bytes on
// stdin. Output per text: "<pattern> <start> <end>" lines (byte offsets), then "--".
#include <iostream>
#include <iterator>
#include <string>

#include "masking/person.hpp"
#include "masking/scan.hpp"
#include "masking/text_patterns.hpp"
#include "masking/turkish.hpp"

using namespace corvanelle::masking;

namespace {

void dump(std::string_view name, const re2::RE2& re, std::string_view text, int group) {
  for_each_value(re, text, group, [&](const Match& m) {
    if (!m.has(group)) return;
    std::cout << name << ' ' << m.start(group) << ' ' << m.end(group) << '\n';
  });
}

// Values between word-boundary guards, read off the whole match.
void dump_guarded(std::string_view name, const re2::RE2& re, std::string_view text, bool trail_guard) {
  for_each_guarded_value(re, text, trail_guard, [&](const Match& m) {
    std::cout << name << ' ' << m.start(1) << ' ' << m.end(1) << '\n';
  });
}

// The street address and the legal form: the whole match less a closing guard character.
void dump_split(std::string_view name, const re2::RE2& re, std::string_view text) {
  for_each_whole_match(re, text, [&](const Match& m) -> std::size_t {
    const std::size_t e = end_before_guard(text, m.start(0), m.end(0));
    std::cout << name << ' ' << m.start(0) << ' ' << e << '\n';
    return e;
  });
}

// Values from the first digit (or "+") to the last digit of the whole match.
void dump_digits(std::string_view name, const re2::RE2& re, std::string_view text, bool plus) {
  for_each_whole_match(re, text, [&](const Match& m) -> std::size_t {
    const auto [s, e] = digit_value(text, m.start(0), m.end(0), plus);
    std::cout << name << ' ' << s << ' ' << e << '\n';
    return e;
  });
}

// The role cue's value: the whole match from past the role and its separators.
void dump_role(const re2::RE2& re, std::string_view text) {
  for_each_whole_match(re, text, [&](const Match& m) {
    std::cout << "role " << role_value_start(text, m.start(0), m.end(0)) << ' ' << m.end(0) << '\n';
  });
}

}  // namespace

int main() {
  std::string all((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  const auto& n = turkish_number_patterns();
  const auto& t = text_patterns();
  const auto& p = person_patterns();
  std::size_t pos = 0;
  while (pos <= all.size()) {
    std::size_t end = all.find('\0', pos);
    if (end == std::string::npos) end = all.size();
    const std::string_view text(all.data() + pos, end - pos);
    dump_guarded("tckn", *n.tckn, text, true);
    dump_guarded("vkn", *n.vkn, text, true);
    dump("tckn_grouped", *n.tckn_grouped, text, 0);
    dump_guarded("iban_cued", *n.iban_cued, text, true);
    dump_guarded("iban_start", *n.iban_start, text, false);
    dump_guarded("card", *n.card, text, true);
    dump("plate", *n.plate, text, 1);
    dump_digits("phone", *t.phone, text, true);
    dump("email", *t.email, text, 0);
    dump_digits("case_cued", *t.case_cued, text, false);
    dump_digits("case_suffixed", *t.case_suffixed, text, false);
    dump_guarded("case_bare", *t.case_bare, text, true);
    dump("court", *t.court_suffix, text, 0);
    dump_split("address", *t.address, text);
    dump_digits("dob_cued", *t.dob_cued, text, false);
    dump_digits("dob_suffix", *t.dob_suffix, text, false);
    dump_split("org", *p.org_legal_form, text);
    dump_role(*p.role_cue, text);
    for_each_capitalised_run(text, [&](std::size_t s, std::size_t e) { std::cout << "run " << s << ' ' << e << '\n'; });
    for_each_capitalised_word(text, [&](std::size_t s, std::size_t e) { std::cout << "word " << s << ' ' << e << '\n'; });
    std::cout << "--\n";
    if (end == all.size()) break;
    pos = end + 1;
  }
  return 0;
}
