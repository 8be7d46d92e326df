#include "masking/text_patterns.hpp"

#include "masking/regex.hpp"
#include "masking/scan.hpp"

namespace corvanelle::masking {
namespace {

std::string ci(std::string_view w) { return case_insensitive_word(w); }

std::string alternation(std::initializer_list<std::string_view> words) {
  std::string out;
  for (auto w : words) {
    if (!out.empty()) out += "|";
    out += ci(w);
  }
  return out;
}

// The street address. As written, the street-type word is followed by a Unicode word boundary and
// then an optional tail. Without look-ahead, the tail is split by what follows the street word:
// a full stop and any tail; a tail that starts with a space or comma; or nothing, where the next
// character must be a non-word character or the end (consumed, so outside the value groups).
std::string address_pattern() {
  const std::string w = word_class() + "*";
  const std::string X = "(?:(?:[0-9]{1,4}\\.|\\p{Lu}" + w + ")[ ]){1,4}";
  std::string streets;
  for (auto s : kStreetTypes) {
    if (!streets.empty()) streets += "|";
    streets += ci(s);
  }
  const std::string S = "(?:" + streets + ")";
  auto A = [&](std::string_view sep) {
    return "(?:" + std::string(sep) + ci("no") + "[:. ]*[0-9]+(?:[ ]?/[ ]?[0-9]+)?)";
  };
  auto B = [&](std::string_view sep) {
    return "(?:" + std::string(sep) + "(?:" + ci("daire") + "|" + ci("kat") + "|" + ci("blok") +
           "|[DK])[:. ]*[0-9]{1,4}\\p{Lu}?)";
  };
  const std::string C = "(?:[ ,]+\\p{Lu}" + w + "[ ]?/[ ]?\\p{Lu}" + w + ")";
  const std::string T = A("[ ,]*") + "?" + B("[ ,]*") + "*" + C + "?";
  const std::string T_sep = "(?:" + A("[ ,]+") + B("[ ,]*") + "*" + C + "?|" + B("[ ,]+") + B("[ ,]*") + "*" + C +
                            "?|" + C + ")";
  return "(" + X + S + ")(?:(\\." + T + "|" + T_sep + ")|$|" + non_word_class() + ")";
}

}  // namespace

const TextPatterns& text_patterns() {
  static const TextPatterns p = [] {
    TextPatterns t;
    const std::string w = word_class() + "*";
    const std::string gap(kLineGap);
    t.phone = compile_pattern(
        "(?:^|[^0-9A-Za-z+])((?:\\+[ ]?90|0090|0)[ .\\-]?\\(?[ ]?[2-5][0-9]{2}[ ]?\\)?[ .\\-]?[0-9]{3}[ .\\-]?"
        "[0-9]{2}[ .\\-]?[0-9]{2})(?:[^0-9]|$)");
    // The local part takes Unicode word characters too, so that an address such as ayşe@... is
    // taken whole instead of leaving the letters before the last non-ASCII one in the open.
    t.email = compile_pattern("[" + word_class_items() + "._%+\\-]+@[A-Za-z0-9.\\-]+\\.[A-Za-z]{2,24}");
    t.case_cued = compile_pattern("(?:" + alternation({"esas", "karar", "dosya"}) + ")[ ]*(?:" +
                                  alternation({"numarası", "no", "nu"}) +
                                  ")?[ ]*[:.]?[ ]*((?:19|20)[0-9]{2}[ ]?/[ ]?[0-9]{1,6})");
    t.case_suffixed = compile_pattern(lead_guard() + "((?:19|20)[0-9]{2}[ ]?/[ ]?[0-9]{1,6})[ ]*(?:[EK]\\.|" +
                                      ci("esas") + "|" + ci("karar") + ")");
    t.case_bare = compile_pattern(lead_guard() + "((?:19|20)[0-9]{2}/[0-9]{1,6})" + trail_guard());
    t.court_suffix = compile_pattern("(?:(?:[0-9]{1,3}\\.|" + ci("ve") + "|\\p{Lu}" + w + ")" + gap + "){1,6}(?:" +
                                     ci("mahkeme") + w + "|" + ci("müdürlüğü") + "|" + ci("başsavcılığı") + "|" +
                                     ci("başkanlığı") + ")");
    t.address = compile_pattern(address_pattern());
    const std::string date = "((?:[0-3]?[0-9])[./-](?:[01]?[0-9])[./-](?:19|20)[0-9]{2})";
    t.dob_cued = compile_pattern("(?:" + ci("doğum tarihi") + "|" + ci("d.t.") + ")[ ]*:?[ ]*" + date);
    t.dob_suffix = compile_pattern(date + "[ ]*" + ci("doğum"));
    return t;
  }();
  return p;
}

void detect_text_patterns(std::string_view text, std::vector<Detection>& out, Findings findings) {
  const auto& p = text_patterns();
  auto whole = [&](const re2::RE2& re, PiiKind kind, Certainty c, std::string_view detector) {
    for_each_whole_match(re, text, [&](const Match& m) {
      push_detection(out, kind, m.start(0), m.end(0), m.group(0), c, detector);
    });
  };
  // push_group_matches, with group 1 read off the whole match.
  auto digits = [&](const re2::RE2& re, PiiKind kind, std::string_view detector, bool plus) {
    for_each_whole_match(re, text, [&](const Match& m) -> std::size_t {
      const auto [s, e] = digit_value(text, m.start(0), m.end(0), plus);
      push_detection(out, kind, s, e, text.substr(s, e - s), Certainty::Strong, detector);
      return e;
    });
  };
  digits(*p.phone, PiiKind::Phone, "phone-tr", true);
  whole(*p.email, PiiKind::Email, Certainty::Strong, "email");
  digits(*p.case_cued, PiiKind::CaseNumber, "case-cued", false);
  digits(*p.case_suffixed, PiiKind::CaseNumber, "case-suffixed", false);
  if (findings == Findings::All) {
    for_each_guarded_value(*p.case_bare, text, true, [&](const Match& m) {
      push_detection(out, PiiKind::CaseNumber, m.start(1), m.end(1), m.group(1), Certainty::Weak, "case-bare");
    });
  }
  whole(*p.court_suffix, PiiKind::Court, Certainty::Strong, "court-suffix");
  for_each_whole_match(*p.address, text, [&](const Match& m) -> std::size_t {
    const std::size_t s = m.start(0);
    const std::size_t e = end_before_guard(text, s, m.end(0));
    push_detection(out, PiiKind::Address, s, e, text.substr(s, e - s), Certainty::Strong, "address-street-type");
    return e;
  });
  digits(*p.dob_cued, PiiKind::DateOfBirth, "dob-cued", false);
  digits(*p.dob_suffix, PiiKind::DateOfBirth, "dob-suffix", false);
}

}  // namespace corvanelle::masking
