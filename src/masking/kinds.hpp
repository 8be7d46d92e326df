// The masking vocabulary shared by the recognisers and the mask pipeline: kinds of personal data,
// certainty levels, the detection record, Turkish case folding and the cue-window test.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace corvanelle::masking {

enum class PiiKind : std::uint8_t {
  Tckn = 0,
  Vkn = 1,
  Iban = 2,
  CreditCard = 3,
  Phone = 4,
  Email = 5,
  CaseNumber = 6,
  Court = 7,
  Person = 8,
  Organization = 9,
  Address = 10,
  DateOfBirth = 11,
  Plate = 12,
  NationalId = 13,
  TaxNumber = 14,
};
inline constexpr std::size_t kPiiKindCount = 15;

enum class Certainty : std::uint8_t {
  Weak = 0,
  Heuristic = 1,
  Strong = 2,
  Validated = 3,
  Human = 4,
};

// "tckn", "credit_card", ... (the JSON value of a kind).
std::string_view kind_wire_name(PiiKind kind);
// "TCKN", "KART", ... (used in placeholders and in the receipt).
std::string_view kind_label(PiiKind kind);
// "T.C. kimlik numarası", ... (used in messages).
std::string_view kind_display_name(PiiKind kind);
std::optional<PiiKind> kind_from_wire_name(std::string_view wire);

// "weak", "heuristic", "strong", "validated", "human".
std::string_view certainty_wire_name(Certainty certainty);
std::optional<Certainty> certainty_from_wire_name(std::string_view wire);

// What a detection run reports: every finding, or only those of certainty strong and above (what the check of a
// masked text looks for). The second is the first with the weak and heuristic findings left out, in the same
// order; the recognisers that can only find those are not run for it.
enum class Findings : std::uint8_t { All, StrongAndAbove };

// One detected span. `text` is a copy of the input bytes [start, end); both offsets fall on
// character boundaries. `detector` is the reason code, a string with static storage.
struct Detection {
  std::string text;
  std::optional<std::string> canonical;
  std::string_view detector;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool cued = false;
  Certainty certainty = Certainty::Weak;
  PiiKind kind = PiiKind::Tckn;

  friend bool operator==(const Detection&, const Detection&) = default;
};

// Character by character: "I" → "ı", "İ" → "i", every other character its Unicode lower-case mapping.
std::string turkish_lowercase(std::string_view s);
// turkish_lowercase, then every "ı" replaced by "i": the folding of cue words and cue windows.
std::string fold_for_cues(std::string_view s);

// Appends a detection holding a copy of `matched`, with `canonical` absent and `cued` false.
void push_detection(std::vector<Detection>& list, PiiKind kind, std::uint64_t start, std::uint64_t end,
                    std::string_view matched, Certainty certainty, std::string_view detector);

// For every match of `pattern` in `text` in which capture group 1 took part, appends group 1's
// span (certainty strong). The scan resumes where group 1 ends, so characters a match consumed
// after its value stay available to the next match.
void push_group_matches(const re2::RE2& pattern, std::string_view text, PiiKind kind,
                        std::string_view detector, std::vector<Detection>& list);

// Whether one of `cues` stands within about 40 bytes of the span [start, end) of `text`.
bool cue_within_window(std::string_view text, std::size_t start, std::size_t end,
                       std::span<const std::string_view> cues);

// Cue words folded once (fold_for_cues), for recognisers that test the same cues at every match.
struct FoldedCues {
  struct Cue {
    std::string folded;
    std::size_t chars = 0;  // characters of the folded cue
  };
  std::vector<Cue> cues;  // in list order, empty cues left out
  FoldedCues() = default;
  explicit FoldedCues(std::span<const std::string_view> words);
};
// cue_within_window with the cues folded beforehand.
bool cue_within_window(std::string_view text, std::size_t start, std::size_t end, const FoldedCues& cues);

}  // namespace corvanelle::masking
