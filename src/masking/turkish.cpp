/*
 * Recognises Turkish identity and tax numbers, IBANs, payment cards and vehicle plates, and checks
 * each candidate against its check-digit or shape rule. Patterns and folded cue tables are built
 * once on first use. detect_turkish_numbers and detect_plates scan with them, validate through
 * tckn_valid, vkn_valid, iban_span_end, luhn_valid or plate_shape, and append a Validated or
 * Strong detection on success. When all findings are requested, a candidate that fails its check
 * is still kept as Weak if a cue word stands within the window around it.
 */
#include "masking/turkish.hpp"

#include <utility>

#include "masking/regex.hpp"
#include "masking/scan.hpp"
#include "unicode/unicode.hpp"

namespace corvanelle::masking {
namespace {

struct IbanRow {
  std::string_view code;
  std::size_t length;
};

// Required total length of an IBAN for each two-letter code. iban_length searches it linearly, and
// a code missing from it rejects the candidate.
constexpr IbanRow kIbanLengths[] = {
    {"AD", 24}, {"AE", 23}, {"AL", 28}, {"AO", 25}, {"AT", 20}, {"AZ", 28}, {"BA", 20}, {"BE", 16}, {"BF", 28},
    {"BG", 22}, {"BH", 22}, {"BI", 27}, {"BJ", 28}, {"BR", 29}, {"BY", 28}, {"CF", 27}, {"CG", 27}, {"CH", 21},
    {"CI", 28}, {"CM", 27}, {"CR", 22}, {"CV", 25}, {"CY", 28}, {"CZ", 24}, {"DE", 22}, {"DJ", 27}, {"DK", 18},
    {"DO", 28}, {"DZ", 24}, {"EE", 20}, {"EG", 29}, {"ES", 24}, {"FI", 18}, {"FK", 18}, {"FO", 18}, {"FR", 27},
    {"GA", 27}, {"GB", 22}, {"GE", 22}, {"GI", 23}, {"GL", 18}, {"GQ", 27}, {"GR", 27}, {"GT", 28}, {"GW", 25},
    {"HN", 28}, {"HR", 21}, {"HU", 28}, {"IE", 22}, {"IL", 23}, {"IQ", 23}, {"IR", 26}, {"IS", 26}, {"IT", 27},
    {"JO", 30}, {"KM", 27}, {"KW", 30}, {"KZ", 20}, {"LB", 28}, {"LC", 32}, {"LI", 21}, {"LT", 20}, {"LU", 20},
    {"LV", 21}, {"LY", 25}, {"MA", 28}, {"MC", 27}, {"MD", 24}, {"ME", 22}, {"MG", 27}, {"MK", 19}, {"ML", 28},
    {"MN", 20}, {"MR", 27}, {"MT", 31}, {"MU", 30}, {"MZ", 25}, {"NE", 28}, {"NI", 28}, {"NL", 18}, {"NO", 15},
    {"OM", 23}, {"PK", 24}, {"PL", 28}, {"PS", 29}, {"PT", 25}, {"QA", 29}, {"RO", 24}, {"RS", 22}, {"RU", 33},
    {"SA", 24}, {"SC", 31}, {"SD", 18}, {"SE", 24}, {"SI", 19}, {"SK", 24}, {"SM", 27}, {"SN", 28}, {"SO", 23},
    {"ST", 25}, {"SV", 28}, {"TD", 27}, {"TG", 28}, {"TL", 23}, {"TN", 24}, {"TR", 26}, {"UA", 29}, {"VA", 22},
    {"VG", 24}, {"XK", 20}, {"YE", 30},
};
static_assert(std::size(kIbanLengths) == 111);

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_ascii_alnum(char c) { return is_ascii_digit(c) || is_ascii_upper(c) || (c >= 'a' && c <= 'z'); }

bool all_ascii_digits(std::string_view s) {
  for (char c : s)
    if (!is_ascii_digit(c)) return false;
  return true;
}

// Puts the body between the Unicode word guards with the value as group 1, the layout
// for_each_guarded_value reads without extracting groups.
std::unique_ptr<const re2::RE2> bounded(const std::string& body) {
  return compile_pattern(lead_guard() + "(" + body + ")" + trail_guard());
}

}  // namespace

const TurkishNumberPatterns& turkish_number_patterns() {
  static const TurkishNumberPatterns p = [] {
    TurkishNumberPatterns t;
    t.tckn = bounded("[1-9][0-9]{10}");
    t.vkn = bounded("[0-9]{10}");
    // Unguarded: digits with spaces, dots or hyphens between them. The caller keeps only runs that
    // hold a separator and exactly 11 digits.
    t.tckn_grouped = compile_pattern("[0-9][0-9 .\\-]{9,22}[0-9]");
    t.iban_cued = bounded("[A-Z]{2}[0-9]{2}[0-9A-Z ]{10,32}[0-9A-Z]");
    // Matches only a code and two check digits; iban_span_end decides how far the value runs.
    t.iban_start = compile_pattern(lead_guard() + "([A-Z]{2}[0-9]{2})");
    t.card = bounded("[0-9](?:[ \\-]?[0-9]){12,18}");
    // The guards exclude only ASCII letters and digits, so a plate next to a non-ASCII letter
    // still matches. The first two digits are limited to 01 through 81.
    t.plate = compile_pattern(
        "(?:^|[^0-9A-Za-z])((?:0[1-9]|[1-7][0-9]|8[01])[ ]?[A-Z]{1,3}[ ]?[0-9]{2,5})(?:$|[^0-9A-Za-z])");
    return t;
  }();
  return p;
}

std::vector<int> digits_of(std::string_view ascii_digits) {
  std::vector<int> d;
  d.reserve(ascii_digits.size());
  for (char c : ascii_digits) d.push_back(c - '0');
  return d;
}

// Example 12345678950: the odd-place sum is 1+3+5+7+9=25 and the even-place sum is 2+4+6+8=20. The
// tenth digit is (175−20) mod 10 = 5. The first ten digits then sum to 50, so the last digit must
// be 0.
bool tckn_valid(std::string_view s) {
  if (s.size() != 11 || !all_ascii_digits(s)) return false;
  const auto d = digits_of(s);
  if (d[0] == 0) return false;
  const int odd = d[0] + d[2] + d[4] + d[6] + d[8];
  const int even = d[1] + d[3] + d[5] + d[7];
  // 7*odd can be smaller than even (odd=1, even=36 gives −29), and C++ % keeps the sign, so adding
  // 10 brings the remainder into 0..9.
  const int tenth = ((7 * odd - even) % 10 + 10) % 10;
  if (d[9] != tenth) return false;
  int sum = 0;
  for (int i = 0; i < 10; ++i) sum += d[i];
  return d[10] == sum % 10;
}

bool vkn_valid(std::string_view s) {
  if (s.size() != 10 || !all_ascii_digits(s)) return false;
  const auto d = digits_of(s);
  int total = 0;
  // Each of the first nine digits is shifted by 10−i, weighted by 2^(10−i) and reduced modulo 9. A
  // non-zero shift that reduces to 0 counts as 9. The tenth digit must raise the total to a
  // multiple of 10.
  for (int i = 1; i <= 9; ++i) {
    const int t = (d[i - 1] + 10 - i) % 10;
    int p = (t * (1 << (10 - i))) % 9;
    if (p == 0 && t != 0) p = 9;
    total += p;
  }
  return d[9] == (10 - total % 10) % 10;
}

std::optional<std::size_t> iban_length(std::string_view code) {
  for (const auto& row : kIbanLengths)
    if (row.code == code) return row.length;
  return std::nullopt;
}

bool iban_valid(std::string_view s) {
  // Unicode white space is dropped and ASCII lower-case letters are raised, so spaced or
  // lower-case forms are checked like the compact upper-case form.
  std::string compact;
  compact.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    const runtime::Utf8Decoded d = runtime::decode_utf8_at(s, pos);
    const std::size_t len = d.length;
    if (!unicode::is_white_space(d.code_point)) {
      for (std::size_t i = 0; i < len; ++i) {
        char b = s[pos + i];
        compact.push_back(b >= 'a' && b <= 'z' ? static_cast<char>(b - 32) : b);
      }
    }
    pos += len;
  }
  if (compact.size() < 15 || compact.size() > 34) return false;
  for (char c : compact)
    if (!is_ascii_digit(c) && !is_ascii_upper(c)) return false;
  if (!is_ascii_upper(compact[0]) || !is_ascii_upper(compact[1])) return false;
  const auto expected = iban_length(std::string_view(compact).substr(0, 2));
  if (!expected || *expected != compact.size()) return false;
  if (!is_ascii_digit(compact[2]) || !is_ascii_digit(compact[3])) return false;
  // The first four characters move to the end, and letters count as two-digit numbers starting at
  // A=10. Reducing after each step keeps r below 97, so r*100+35 stays well inside an int. A valid
  // IBAN leaves remainder 1.
  const std::string rearranged = compact.substr(4) + compact.substr(0, 4);
  int r = 0;
  for (char c : rearranged) {
    if (is_ascii_digit(c)) {
      r = (r * 10 + (c - '0')) % 97;
    } else {
      r = (r * 100 + (c - 'A' + 10)) % 97;
    }
  }
  return r == 1;
}

std::string ascii_digits(std::string_view s) {
  std::string out;
  for (char c : s)
    if (is_ascii_digit(c)) out.push_back(c);
  return out;
}

// Starting from the rightmost digit, every second digit is doubled and reduced by 9 when above 9.
// For "18" this gives 8 + 2 = 10, a multiple of 10, so it passes. Expects ASCII digits only, as
// ascii_digits produces.
bool luhn_valid(std::string_view digits) {
  int sum = 0;
  bool doubled = false;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    int v = *it - '0';
    if (doubled) {
      v *= 2;
      if (v > 9) v -= 9;
    }
    sum += v;
    doubled = !doubled;
  }
  return sum % 10 == 0;
}

// Counts ASCII upper-case letters and digits up to the length the code requires. It skips a single
// space between counted characters but stops at a double space, at a space before the first
// character or at anything else. The end is the last counted character, so a trailing space stays
// outside the span.
std::optional<std::size_t> iban_span_end(std::string_view text, std::size_t start) {
  if (start + 2 > text.size()) return std::nullopt;
  const auto n = iban_length(text.substr(start, 2));
  if (!n) return std::nullopt;
  std::size_t count = 0;
  std::size_t end = start;
  std::size_t pos = start;
  while (pos < text.size() && count < *n) {
    const char c = text[pos];
    if (is_ascii_digit(c) || is_ascii_upper(c)) {
      ++count;
      ++pos;
      end = pos;
    } else if (c == ' ' && count > 0 && !(pos + 1 < text.size() && text[pos + 1] == ' ')) {
      ++pos;
    } else {
      break;
    }
  }
  if (count < *n) return std::nullopt;
  // A letter or digit right after the required count means the run is longer than an IBAN of that
  // code, so it is rejected.
  if (end < text.size() && is_ascii_alnum(text[end])) return std::nullopt;
  if (!iban_valid(text.substr(start, end - start))) return std::nullopt;
  return end;
}

// Counts letters and digits anywhere in the plate, leading two digits included. "34 ABC 123" has 3
// letters and 5 digits and is WellFormed; "06 A 1234" has 1 letter and 6 digits and is also
// WellFormed. Any Q, W or X returns ForeignLetters before the counts are checked.
PlateShape plate_shape(std::string_view plate) {
  int letters = 0;
  int digits = 0;
  bool foreign = false;
  for (char c : plate) {
    if (is_ascii_upper(c)) {
      ++letters;
      if (c == 'Q' || c == 'W' || c == 'X') foreign = true;
    } else if (is_ascii_digit(c)) {
      ++digits;
    }
  }
  if (foreign) return PlateShape::ForeignLetters;
  const bool ok = (letters == 1 && (digits == 6 || digits == 7)) || (letters == 2 && (digits == 5 || digits == 6)) ||
                  (letters == 3 && (digits == 4 || digits == 5));
  return ok ? PlateShape::WellFormed : PlateShape::Malformed;
}

namespace {

// The cue tables, folded once.
struct Cues {
  // A function-local static, so the cue tables are folded once on first use and shared by both
  // detectors.
  FoldedCues tckn{kTcknCues}, vkn{kVknCues}, iban{kIbanCues}, card{kCardCues}, plate{kPlateCues};
};
const Cues& cues() {
  static const Cues c;
  return c;
}

}  // namespace

void detect_turkish_numbers(std::string_view text, std::vector<Detection>& out, Findings findings) {
  const bool weak = findings == Findings::All;
  const auto& p = turkish_number_patterns();
  const Cues& cue = cues();
  auto push = [&](std::size_t s, std::size_t e, Certainty c, std::string_view detector, PiiKind kind) {
    push_detection(out, kind, s, e, text.substr(s, e - s), c, detector);
  };
  auto cued = [&](std::size_t s, std::size_t e, const FoldedCues& cues) { return cue_within_window(text, s, e, cues); };
  using Span = std::pair<std::size_t, std::size_t>;
  auto spans_of = [&](const re2::RE2& re, bool trail_guard) {
    std::vector<Span> spans;
    for_each_guarded_value(re, text, trail_guard, [&](const Match& m) { spans.emplace_back(m.start(1), m.end(1)); });
    return spans;
  };

  // TCKN and VKN with a valid check. Their candidates serve again below, for the cued ones that fail it.
  const std::vector<Span> tckns = spans_of(*p.tckn, true);
  // Candidate spans are collected once, so the weak pass below can recheck the ones whose check
  // fails without scanning the text again.
  for (auto [s, e] : tckns)
    if (tckn_valid(text.substr(s, e - s))) push(s, e, Certainty::Validated, "tckn-checksum", PiiKind::Tckn);
  const std::vector<Span> vkns = spans_of(*p.vkn, true);
  for (auto [s, e] : vkns)
    if (vkn_valid(text.substr(s, e - s))) push(s, e, Certainty::Validated, "vkn-checksum", PiiKind::Vkn);
  // TCKN written in groups.
  for_each_value(*p.tckn_grouped, text, 0, [&](const Match& m) {
    const std::string_view v = m.group(0);
    // Runs without a separator are left to the guarded TCKN scan above, so only grouped forms such
    // as "123 456 789 50" are taken here.
    if (v.find_first_of(" .-") == std::string_view::npos) return;
    const std::string digits = ascii_digits(v);
    if (digits.size() != 11) return;
    if (tckn_valid(digits)) {
      push(m.start(0), m.end(0), Certainty::Validated, "tckn-grouped", PiiKind::Tckn);
    } else if (weak && cued(m.start(0), m.end(0), cue.tckn)) {
      push(m.start(0), m.end(0), Certainty::Weak, "tckn-grouped-bad-checksum", PiiKind::Tckn);
    }
  });
  // Numbers whose check fails but whose cue words stand near.
  if (weak) {
    for (auto [s, e] : tckns)
      if (!tckn_valid(text.substr(s, e - s)) && cued(s, e, cue.tckn))
        push(s, e, Certainty::Weak, "tckn-cued-bad-checksum", PiiKind::Tckn);
    for (auto [s, e] : vkns)
      if (!vkn_valid(text.substr(s, e - s)) && cued(s, e, cue.vkn))
        push(s, e, Certainty::Weak, "vkn-cued-bad-checksum", PiiKind::Vkn);
    // IBAN-shaped runs that pass the check are reported by the mod-97 scan below, so this pass
    // keeps only failing ones that a cue supports.
    for_each_guarded_value(*p.iban_cued, text, true, [&](const Match& m) {
      if (!iban_valid(m.group(1)) && cued(m.start(1), m.end(1), cue.iban))
        push(m.start(1), m.end(1), Certainty::Weak, "iban-cued-bad-checksum", PiiKind::Iban);
    });
  }
  // IBANs: the pattern only finds where one may start; the span scan finds its end.
  for_each_guarded_value(*p.iban_start, text, false, [&](const Match& m) {
    // The match's group ends after the check digits; the reported span runs to the end
    // iban_span_end found.
    if (auto end = iban_span_end(text, m.start(1)))
      push(m.start(1), *end, Certainty::Validated, "iban-mod97", PiiKind::Iban);
  });
  // Payment cards.
  for_each_guarded_value(*p.card, text, true, [&](const Match& m) {
    const std::string digits = ascii_digits(m.group(1));
    // Separators are dropped before counting. 13 to 19 digits with a valid Luhn sum give a
    // Validated card; anything else is Weak at most.
    if (digits.size() >= 13 && digits.size() <= 19 && luhn_valid(digits)) {
      push(m.start(1), m.end(1), Certainty::Validated, "luhn", PiiKind::CreditCard);
    } else if (weak && cued(m.start(1), m.end(1), cue.card)) {
      push(m.start(1), m.end(1), Certainty::Weak, "card-cued-bad-luhn", PiiKind::CreditCard);
    }
  });
}

void detect_plates(std::string_view text, std::vector<Detection>& out, Findings findings) {
  const bool weak = findings == Findings::All;
  const auto& p = turkish_number_patterns();
  const FoldedCues& plate_cues = cues().plate;
  // Value group 1 sets where the search resumes, so the guard character after a plate stays
  // available as the next match's leading guard.
  for_each_value(*p.plate, text, 1, [&](const Match& m) {
    if (!m.has(1)) return;
    const std::size_t s = m.start(1);
    const std::size_t e = m.end(1);
    // Only a well-formed shape is reported without a cue, as Strong. ForeignLetters and Malformed
    // shapes need all findings requested and a nearby plate cue, and are reported as Weak.
    switch (plate_shape(m.group(1))) {
      case PlateShape::WellFormed:
        push_detection(out, PiiKind::Plate, s, e, m.group(1), Certainty::Strong, "plate-tr");
        break;
      case PlateShape::ForeignLetters:
        if (weak && cue_within_window(text, s, e, plate_cues))
          push_detection(out, PiiKind::Plate, s, e, m.group(1), Certainty::Weak, "plate-tr-foreign-letters");
        break;
      case PlateShape::Malformed:
        if (weak && cue_within_window(text, s, e, plate_cues))
          push_detection(out, PiiKind::Plate, s, e, m.group(1), Certainty::Weak, "plate-tr-malformed");
        break;
    }
  });
}

}  // namespace corvanelle::masking
