/*
 * Maps kinds and certainties to their names, using each enum value as an array index, and folds
 * Turkish text for comparison. It also appends detection records and tests whether a cue word
 * stands near a span. fold_for_cues follows the same character rules as turkish_lowercase and then
 * merges the three forms of i. FoldedCues folds cue words once, so each call of cue_within_window
 * folds only its window.
 */
#include "masking/kinds.hpp"

#include <array>

#include <re2/re2.h>

#include "masking/scan.hpp"
#include "unicode/unicode.hpp"

namespace corvanelle::masking {
namespace {

struct KindNames {
  std::string_view wire;
  std::string_view label;
  std::string_view display;
};

// Row i belongs to the PiiKind of value i. names indexes the rows by that value, and
// kind_from_wire_name casts a row index back to it, so the rows must follow the enum's order and
// count.
constexpr std::array<KindNames, kPiiKindCount> kKinds{{
    {"tckn", "TCKN", "T.C. kimlik numarası"},
    {"vkn", "VKN", "vergi kimlik numarası"},
    {"iban", "IBAN", "IBAN"},
    {"credit_card", "KART", "kart numarası"},
    {"phone", "TELEFON", "telefon numarası"},
    {"email", "EPOSTA", "e-posta adresi"},
    {"case_number", "ESAS", "esas/karar numarası"},
    {"court", "MAHKEME", "mahkeme adı"},
    {"person", "KISI", "kişi adı"},
    {"organization", "KURUM", "şirket adı"},
    {"address", "ADRES", "adres"},
    {"date_of_birth", "DOGUMTARIHI", "doğum tarihi"},
    {"plate", "PLAKA", "araç plakası"},
    {"national_id", "NATIONALID", "kimlik numarası"},
    {"tax_number", "TAXNO", "vergi numarası"},
}};

// Index i is the Certainty of value i, for lookups in both directions, as in kKinds.
constexpr std::array<std::string_view, 5> kCertainties{"weak", "heuristic", "strong", "validated", "human"};

// A value outside the table falls back to row 0, so the names of Tckn come back;
// certainty_wire_name does the same and returns "weak".
const KindNames& names(PiiKind kind) {
  auto i = static_cast<std::size_t>(kind);
  return kKinds[i < kKinds.size() ? i : 0];
}

// The reach is in bytes, not characters, and is added on each side of a span; the window's ends
// are then moved outward to character boundaries.
constexpr std::size_t kCueReach = 40;

}  // namespace

std::string_view kind_wire_name(PiiKind kind) { return names(kind).wire; }
std::string_view kind_label(PiiKind kind) { return names(kind).label; }
std::string_view kind_display_name(PiiKind kind) { return names(kind).display; }

std::optional<PiiKind> kind_from_wire_name(std::string_view wire) {
  for (std::size_t i = 0; i < kKinds.size(); ++i)
    if (kKinds[i].wire == wire) return static_cast<PiiKind>(i);
  return std::nullopt;
}

std::string_view certainty_wire_name(Certainty certainty) {
  auto i = static_cast<std::size_t>(certainty);
  return kCertainties[i < kCertainties.size() ? i : 0];
}

std::optional<Certainty> certainty_from_wire_name(std::string_view wire) {
  for (std::size_t i = 0; i < kCertainties.size(); ++i)
    if (kCertainties[i] == wire) return static_cast<Certainty>(i);
  return std::nullopt;
}

// Decodes one code point at a time. 'I' and 'İ' take their Turkish mappings before the ASCII and
// Unicode rules apply, so "IŞIK" becomes "ışık" and "İzmir" becomes "izmir". The byte length can
// change: 'I' grows from 1 byte to 2, and 'İ' shrinks from 2 to 1.
std::string turkish_lowercase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    const runtime::Utf8Decoded d = runtime::decode_utf8_at(s, pos);
    const std::size_t len = d.length;
    const char32_t c = d.code_point;
    if (!d.valid) {
      out.append(s.substr(pos, len));  // not UTF-8: keep the bytes as they are
    } else if (c == U'I') {
      out += "ı";
    } else if (c == U'\u0130') {
      out.push_back('i');
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    } else {
      unicode::append_lower_full(out, c);
    }
    pos += len;
  }
  return out;
}

std::string fold_for_cues(std::string_view s) {
  // turkish_lowercase and then "ı" → "i" in one pass: "I", "ı" and "İ" all become "i", and no other character's
  // lower-case mapping holds a dotless ı.
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    const auto b = static_cast<unsigned char>(s[pos]);
    // ASCII bytes skip decoding. Here 'I' goes straight to 'i', which is what turkish_lowercase's
    // 'ı' would then fold to.
    if (b < 0x80) {
      out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b));
      ++pos;
      continue;
    }
    const runtime::Utf8Decoded d = runtime::decode_utf8_at(s, pos);
    if (!d.valid) {
      out.append(s.substr(pos, d.length));  // not UTF-8: keep the bytes as they are
    } else if (d.code_point == U'\u0131' || d.code_point == U'\u0130') {
      out.push_back('i');
    } else {
      unicode::append_lower_full(out, d.code_point);
    }
    pos += d.length;
  }
  return out;
}

void push_detection(std::vector<Detection>& list, PiiKind kind, std::uint64_t start, std::uint64_t end,
                    std::string_view matched, Certainty certainty, std::string_view detector) {
  Detection d;
  d.text = std::string(matched);
  d.detector = detector;
  d.start = start;
  d.end = end;
  d.cued = false;
  d.certainty = certainty;
  d.kind = kind;
  list.push_back(std::move(d));
}

void push_group_matches(const re2::RE2& pattern, std::string_view text, PiiKind kind,
                        std::string_view detector, std::vector<Detection>& list) {
  // A match in which group 1 did not take part adds nothing. Offsets and text are those of the
  // group, not of the whole match.
  for_each_value(pattern, text, 1, [&](const Match& m) {
    if (!m.has(1)) return;
    push_detection(list, kind, m.start(1), m.end(1), m.group(1), Certainty::Strong, detector);
  });
}

// Counts a folded cue's characters as its bytes that are not UTF-8 continuation bytes, so "Sayın"
// folds to "sayin" with 5 characters. A word that folds to nothing is skipped.
FoldedCues::FoldedCues(std::span<const std::string_view> words) {
  for (std::string_view w : words) {
    Cue c{fold_for_cues(w), 0};
    if (c.folded.empty()) continue;
    for (char b : c.folded)
      if ((static_cast<unsigned char>(b) & 0xC0) != 0x80) ++c.chars;
    cues.push_back(std::move(c));
  }
}

bool cue_within_window(std::string_view text, std::size_t start, std::size_t end,
                       std::span<const std::string_view> cues) {
  return cue_within_window(text, start, end, FoldedCues(cues));
}

bool cue_within_window(std::string_view text, std::size_t start, std::size_t end, const FoldedCues& cues) {
  // Example: a span [100, 111) in a 1000-byte text gives the window [60, 151) before the boundary
  // moves. A span starting at 30 starts the window at 0, and an end within 40 bytes of the text's
  // end runs the window to the end.
  std::size_t from = start <= kCueReach ? 0 : start - kCueReach;
  while (from > 0 && !runtime::is_char_boundary(text, from)) --from;
  std::size_t to = text.size();
  if (end + kCueReach < text.size()) {
    to = end + kCueReach;
    while (to < text.size() && !runtime::is_char_boundary(text, to)) ++to;
  }
  const std::string window = fold_for_cues(text.substr(from, to - from));
  for (const auto& [c, chars] : cues.cues) {
    // A cue of eight characters or more counts wherever it occurs, even inside a word. A shorter
    // cue must begin the window or follow a non-alphanumeric character, so "no" counts in "kimlik
    // no:" but not in "dosyano". Only the character before the cue is checked.
    if (chars >= 8) {
      if (window.find(c) != std::string::npos) return true;
      continue;
    }
    std::size_t at = 0;
    while ((at = window.find(c, at)) != std::string::npos) {
      if (at == 0) return true;
      if (!unicode::is_alphanumeric(unicode::decode_before(window, at).code_point)) return true;
      at += c.size();
    }
  }
  return false;
}

}  // namespace corvanelle::masking
