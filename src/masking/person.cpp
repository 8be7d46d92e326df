/*
 * Finds the names of people and organisations in a text and appends them as detections.
 * Organisation names that end in a legal form come from one pattern and are graded strong. Unless
 * only strong findings are wanted, two more passes follow, each graded heuristic or weak with the
 * stop-word, institution-stem and given-name lists matched against Turkish-lower-cased words. One
 * takes the words after a role cue; the other takes runs of capitalised words, which
 * for_each_capitalised finds by hand. The lists' sets and the compiled patterns are built once, on
 * first use, in function-local statics.
 */
#include "masking/person.hpp"

#include <algorithm>

#include "masking/regex.hpp"
#include "masking/scan.hpp"
#include "unicode/unicode.hpp"

namespace corvanelle::masking {

// The words that introduce a name in role_cue, matched case-insensitively. For example, "Davacı:
// Ahmet Yılmaz" offers "Ahmet Yılmaz".
const std::string_view kRoleCues[29] = {
    "Av.",      "Avukat",   "Sayın",  "Dr.",      "Prof.",   "Doç.",     "Hâkim",    "Hakim",
    "Savcı",    "Bay",      "Bayan",  "Müvekkilim", "Müvekkil", "Davacı", "Davalı",   "Sanık",
    "Müşteki",  "Mağdur",   "Tanık",  "Borçlu",   "Alacaklı", "Vekili",   "Vekil",    "Arabulucu",
    "Bilirkişi", "Mirasçı", "Varis",  "İşveren",  "İşçi",
};

// Kept in Turkish lower case and compared with the turkish_lowercase form of a word, so "Ocak" and
// "OCAK" both stop. A word of five characters or more also stops every word it begins
// ("mahkemesine" through "mahkeme"); a shorter one such as "dava" stops only itself.
const std::string_view kStopWords[153] = {
    "ocak", "şubat", "mart", "mayıs", "haziran", "temmuz", "ağustos", "kasım", "aralık",
    "pazartesi", "salı", "çarşamba", "perşembe", "cuma", "cumartesi", "pazar",
    "mahkeme", "mahkemesi", "mahkemesine", "mahkemesinde", "mahkemesinden", "esas", "karar", "dosya", "dava",
    "davacı", "davalı", "sanık", "müşteki", "mağdur", "tanık", "vekil", "vekili", "avukat", "hakim", "hâkim",
    "savcı", "savcılık", "başsavcılık", "daire", "asliye", "sulh", "ağır", "ceza", "hukuk", "ticaret", "icra",
    "iflas", "aile", "tüketici", "kadastro", "vergi", "idare", "bölge", "adliye", "istinaf", "temyiz",
    "yargıtay", "danıştay", "anayasa", "duruşma", "celse", "tebligat", "gerekçeli", "ilam", "müvekkil",
    "müvekkilim", "müdürlüğü", "müdürlük", "başkanlığı", "genel", "cumhuriyet", "türkiye", "kanun", "madde",
    "fıkra", "bent", "sayılı", "tarihli", "numaralı", "konu", "talep", "beyan", "dilekçe", "cevap", "bilirkişi",
    "rapor", "keşif", "haciz", "ihtiyati", "tedbir", "tazminat", "anonim", "limited", "şirketi", "şirket",
    "sanayi", "holding", "grup", "bu", "şu", "o", "ancak", "ayrıca", "bunun", "buna", "sonuç", "netice",
    "yukarıda", "aşağıda", "ilgili", "söz", "konusu", "tarafımızca", "tarafından", "hakkında", "nedeniyle",
    "sayın", "bay", "bayan", "adına", "yerine", "gereği", "üzere", "olarak", "için", "av", "dr", "prof", "doç",
    "borçlu", "alacaklı", "arabulucu", "mirasçı", "varis", "işveren", "işçi", "adli", "başkan", "müdür",
    "başsavcı", "müdürlüğüne", "başkanlığa", "kimlik", "no", "nu", "tckn", "vkn", "iban", "referans", "fatura",
    "tutarı", "ekte",
};

// Compared as prefixes of folded words, so one stem covers its suffixed forms ("bakanlı" covers
// "bakanlığı"). A stem anywhere in a capitalised run keeps that run out of the given-name grading.
const std::string_view kInstitutionStems[27] = {
    "üniversite", "fakülte", "komutanlı", "kuvvetleri", "ofisi",   "odası",   "hizmetleri", "bakanlı", "enstitü",
    "akademi",    "hastane", "okulu",     "lisesi",     "derneği", "vakfı",   "birliği",    "kurumu",  "kurulu",
    "ajansı",     "bankası", "sigorta",   "mahsulleri", "ürünleri", "bilişim", "sağlık",    "müdürlü", "başkanlı",
};

// Lower-case given names, compared whole with the folded words of a capitalised run.
const std::string_view kGivenNames[192] = {
    "abdullah", "ada", "ahmet", "ali", "alp", "aras", "arda", "aslı", "asya", "atlas", "ayaz", "aynur", "aysel",
    "ayşe", "aziz", "azra", "bade", "banu", "baran", "barış", "batuhan", "bekir", "beren", "berk", "berna", "bora",
    "burak", "burcu", "büşra", "can", "canan", "cansu", "cem", "cemal", "cengiz", "ceren", "damla", "defne",
    "demir", "deniz", "derya", "dilara", "dilek", "doruk", "duygu", "ebru", "ece", "eda", "efe", "ege", "ekim",
    "ekin", "ela", "elif", "emine", "emre", "enes", "engin", "ercan", "erdem", "eren", "erhan", "esra", "eylül",
    "eymen", "fatma", "ferhat", "filiz", "funda", "furkan", "gamze", "gizem", "gonca", "gökhan", "gökçe", "gül",
    "gülay", "hakan", "halil", "hande", "hanife", "hasan", "hatice", "havva", "hülya", "hüseyin", "ibrahim",
    "idil", "ipek", "irem", "ismail", "işıl", "kaan", "kadir", "kayra", "kemal", "kerem", "koray", "kuzey",
    "kübra", "lale", "levent", "leyla", "mehmet", "melek", "melis", "mert", "merve", "meryem", "metin", "mina",
    "miraç", "murat", "mustafa", "naz", "nazlı", "necati", "nehir", "neslihan", "nihat", "nilüfer", "nisan",
    "nur", "nurcan", "nuri", "okan", "onur", "orhan", "osman", "oya", "ozan", "poyraz", "pınar", "rabia",
    "ramazan", "recep", "reyhan", "rıza", "sabri", "salih", "seda", "sedat", "selim", "selin", "sema", "semih",
    "serkan", "serpil", "sevgi", "sevil", "sibel", "simge", "sinan", "su", "sultan", "süleyman", "sıla", "taha",
    "tarık", "tolga", "toprak", "tuana", "tuncay", "tunç", "tuğba", "tülay", "ufuk", "umut", "vedat", "vildan",
    "volkan", "yaren", "yasemin", "yağmur", "yaşar", "yeliz", "yiğit", "yusuf", "zara", "zehra", "zeki",
    "zerrin", "zeynep", "çağrı", "çiğdem", "ömer", "özge", "özlem", "ülkü", "şaban", "şerife", "şule",
};

namespace {

// Counts the bytes that are not continuation bytes, which is the number of code points for valid
// UTF-8: "şule" counts 4 although it takes 5 bytes.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

std::string ci(std::string_view w) { return case_insensitive_word(w); }

// The stop words as a set, and the longer ones (five characters or more, which also stop every word they begin)
// as a second set with the greatest byte length among them.
struct StopWords {
  std::unordered_set<std::string_view> exact;
  std::unordered_set<std::string_view> prefixes;
  std::size_t longest_prefix = 0;
};

// Initialising a function-local static is thread-safe. longest_prefix is a byte length and bounds
// the prefix walk in is_folded_stop_word.
const StopWords& stop_words() {
  static const StopWords words = [] {
    StopWords w;
    for (auto s : kStopWords) {
      w.exact.insert(s);
      if (char_count(s) < 5) continue;
      w.prefixes.insert(s);
      w.longest_prefix = std::max(w.longest_prefix, s.size());
    }
    return w;
  }();
  return words;
}

}  // namespace

// Splits on Unicode white space only, so punctuation stays in its word ("Av.", "Yılmaz,"). Runs of
// white space, and white space at either end, give no empty words. Offsets are positions in piece
// plus `offset`, so they index the whole text.
std::vector<Word> split_words_with_offsets(std::string_view piece, std::size_t offset) {
  std::vector<Word> words;
  std::size_t pos = 0;
  std::size_t start = 0;
  bool in_word = false;
  while (pos < piece.size()) {
    const runtime::Utf8Decoded d = runtime::decode_utf8_at(piece, pos);
    const std::size_t len = d.length;
    if (unicode::is_white_space(d.code_point)) {
      if (in_word) words.push_back({offset + start, offset + pos, piece.substr(start, pos - start)});
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      start = pos;
    }
    pos += len;
  }
  if (in_word) words.push_back({offset + start, offset + piece.size(), piece.substr(start)});
  return words;
}

bool is_stop_word(std::string_view word) { return is_folded_stop_word(turkish_lowercase(word)); }

bool is_folded_stop_word(std::string_view f) {
  const StopWords& stop = stop_words();
  if (stop.exact.contains(f)) return true;
  // The prefixes of f that could be a listed word of five characters or more: each ends on a character boundary.
  std::size_t chars = 0;
  // Walks the prefixes of f that end on a character boundary, up to the byte length of the longest
  // prefix word, counting characters; from the fifth character on, each prefix is looked up.
  // "mahkemelerin" is stopped at its seventh character, by "mahkeme". An empty f matches nothing.
  for (std::size_t end = 1; end <= f.size() && end <= stop.longest_prefix; ++end) {
    if (end < f.size() && (static_cast<unsigned char>(f[end]) & 0xC0) == 0x80) continue;
    if (++chars >= 5 && stop.prefixes.contains(f.substr(0, end))) return true;
  }
  return false;
}

// Drops stop words from both ends only, so those between kept words stay. A list made only of stop
// words gives an empty span.
std::span<const Word> trim_stop_words(std::span<const Word> words) {
  std::size_t first = 0;
  std::size_t last = words.size();
  while (first < last && is_stop_word(words[first].text)) ++first;
  while (last > first && is_stop_word(words[last - 1].text)) --last;
  return words.subspan(first, last - first);
}

const std::unordered_set<std::string>& given_name_set() {
  static const std::unordered_set<std::string> names = [] {
    std::unordered_set<std::string> set;
    for (auto n : kGivenNames) set.emplace(n);
    return set;
  }();
  return names;
}

// Sorts by character count, longest first; stable_sort keeps list order among words of the same
// length.
std::vector<std::string_view> sort_longest_first(std::span<const std::string_view> words) {
  std::vector<std::string_view> v(words.begin(), words.end());
  std::stable_sort(v.begin(), v.end(),
                   [](std::string_view a, std::string_view b) { return char_count(a) > char_count(b); });
  return v;
}

const PersonPatterns& person_patterns() {
  static const PersonPatterns p = [] {
    PersonPatterns t;
    const std::string w = word_class() + "*";
    const std::string gap(kLineGap);
    // The legal form "A Ş" without a final full stop must not run into a word ("aşağıda"): it
    // needs a non-word character or the end after it, consumed outside the value.
    const std::string a_s = ci("a") + "\\.?[ ]?" + ci("ş");
    // Group 1 holds one to eight words, each "ve" or a capitalised token that may hold dots, and
    // each followed by a gap. A legal form comes next: "A.Ş.", "Ltd. Şti.", "Limited Şirketi",
    // "Anonim Şirketi", or a bare "A Ş" or "AŞ" with trail_guard after it.
    t.org_legal_form = compile_pattern("((?:(?:" + ci("ve") + "|\\p{Lu}[" + word_class_items() + ".]*)" + gap +
                                       "){1,8}(?:" + a_s + "\\.|" + ci("ltd") + "\\.[ ]?" + ci("şti") + "\\.?|" +
                                       ci("limited") + "[ ]" + ci("şirketi") + "|" + ci("anonim") + "[ ]" +
                                       ci("şirketi") + "|(" + a_s + ")" + trail_guard() + "))");
    std::string roles;
    // A cue that begins a longer one ("Bay" and "Bayan", "Vekil" and "Vekili") comes after it in
    // the alternation.
    for (auto r : sort_longest_first(kRoleCues)) {
      if (!roles.empty()) roles += "|";
      roles += ci(r);
    }
    // After the cue come an optional colon (spaces or tabs may precede it), then one to four
    // capitalised words joined by spaces or tabs only, so the value never runs onto the next line.
    t.role_cue = compile_pattern(lead_guard() + "(?:" + roles + ")(?:[ \\t]*:)?[ \\t]+((?:\\p{Lu}" + w +
                                 ")(?:[ \\t]+\\p{Lu}" + w + "){0,3})");
    t.capitalised_run = compile_pattern("\\p{Lu}" + w + "(?:" + gap + "\\p{Lu}" + w + "){0,4}");
    t.capitalised_word = compile_pattern("\\p{Lu}" + w);
    return t;
  }();
  return p;
}

const re2::RE2& capitalised_word_pattern() { return *person_patterns().capitalised_word; }

namespace {

bool starts_with_institution_stem(std::string_view folded) {
  for (auto stem : kInstitutionStems)
    if (folded.starts_with(stem)) return true;
  return false;
}

void push_words(std::string_view text, std::vector<Detection>& out, std::span<const Word> words, std::size_t first,
                std::size_t count, Certainty c, std::string_view detector) {
  // Takes `count` words from `first`, or fewer if the list ends sooner. The span runs from the
  // first word's start to the last word's end and includes the white space between them. `words`
  // must be non-empty and `first` must be inside it.
  const std::size_t last = std::min(words.size(), first + count) - 1;
  const std::size_t s = words[first].start;
  const std::size_t e = words[last].end;
  push_detection(out, PiiKind::Person, s, e, text.substr(s, e - s), c, detector);
}

}  // namespace

namespace {

// The capitalised words (an upper-case letter and the word characters after it), each with up to `more` further
// ones after a gap of spaces or tabs around at most one line break, as the capitalised-word and capitalised-run
// patterns match them: each search starts at the next upper-case letter, and its word runs to the end of the run
// of word characters.
void for_each_capitalised(std::string_view text, int more, const std::function<void(std::size_t, std::size_t)>& f) {
  auto word_end = [&](std::size_t at) {
    while (at < text.size()) {
      const runtime::Utf8Decoded d = char_at(text, at);
      if (!unicode::is_word(d.code_point)) break;
      at += d.length;
    }
    return at;
  };
  auto blank = [&](std::size_t at) { return at < text.size() && (text[at] == ' ' || text[at] == '\t'); };
  std::size_t pos = 0;
  while (pos < text.size()) {
    const runtime::Utf8Decoded first = char_at(text, pos);
    // Any upper-case letter starts a word, even inside a lower-case one: in "mehmetAli" the word
    // found is "Ali".
    if (!unicode::is_uppercase_letter(first.code_point)) {
      pos += first.length;
      continue;
    }
    const std::size_t start = pos;
    std::size_t end = word_end(pos + first.length);
    // Each added word needs a non-empty gap and an upper-case letter after it. When either is
    // missing, the run ends at the previous word and leaves the gap out.
    for (int k = 0; k < more; ++k) {
      // The gap: spaces or tabs, or spaces and tabs around one line break ("\n" or "\r\n"); not nothing.
      std::size_t at = end;
      while (blank(at)) ++at;
      if (at < text.size() && text[at] == '\n') {
        ++at;
      } else if (at + 1 < text.size() && text[at] == '\r' && text[at + 1] == '\n') {
        at += 2;
      } else if (at == end) {
        break;
      }
      while (blank(at)) ++at;
      if (at >= text.size()) break;
      const runtime::Utf8Decoded next = char_at(text, at);
      if (!unicode::is_uppercase_letter(next.code_point)) break;
      end = word_end(at + next.length);
    }
    f(start, end);
    // Resumes after the run, so each word belongs to one run only: seven capitalised words in a
    // row give a run of five and then a run of two.
    pos = end;
  }
}

}  // namespace

void for_each_capitalised_word(std::string_view text, const std::function<void(std::size_t, std::size_t)>& f) {
  for_each_capitalised(text, 0, f);
}

void for_each_capitalised_run(std::string_view text, const std::function<void(std::size_t, std::size_t)>& f) {
  for_each_capitalised(text, 4, f);
}

// Steps over one leading non-word character, then over the cue up to the first space, tab or
// colon, then over every separator after it. For " Av.: Ahmet" the result is the offset of the "A"
// in "Ahmet".
std::size_t role_value_start(std::string_view text, std::size_t start, std::size_t end) {
  auto separator = [&](std::size_t at) { return text[at] == ' ' || text[at] == '\t' || text[at] == ':'; };
  std::size_t at = start;
  if (at < end) {
    const runtime::Utf8Decoded first = runtime::decode_utf8_at(text, at);
    if (!unicode::is_word(first.code_point)) at += first.length;
  }
  while (at < end && !separator(at)) ++at;
  while (at < end && separator(at)) ++at;
  return at;
}

void detect_persons_and_organisations(std::string_view text, std::vector<Detection>& out, Findings findings) {
  const auto& p = person_patterns();
  // The detection stops before the characters trail_guard matched, and that end is what the
  // callback returns.
  for_each_whole_match(*p.org_legal_form, text, [&](const Match& m) -> std::size_t {
    const std::size_t s = m.start(0);
    const std::size_t e = end_before_guard(text, s, m.end(0));
    push_detection(out, PiiKind::Organization, s, e, text.substr(s, e - s), Certainty::Strong, "org-legal-form");
    return e;
  });
  // Every later detection is graded heuristic or weak, so a strong-only run ends after the
  // organisations.
  if (findings == Findings::StrongAndAbove) return;

  for_each_whole_match(*p.role_cue, text, [&](const Match& m) {
    const std::size_t s = role_value_start(text, m.start(0), m.end(0));
    const auto words = split_words_with_offsets(text.substr(s, m.end(0) - s), s);
    const auto kept = trim_stop_words(words);
    // The first kept word must have at least three characters. At most the first three kept words
    // form the detection: "Davacı Ahmet Yılmaz Kaya Demir" gives "Ahmet Yılmaz Kaya".
    if (kept.empty() || char_count(kept.front().text) < 3) return;
    push_words(text, out, kept, 0, 3, Certainty::Heuristic, "person-role-cue");
  });

  for_each_capitalised_run(text, [&](std::size_t start, std::size_t end) {
    const auto words = split_words_with_offsets(text.substr(start, end - start), start);
    if (words.size() < 2) return;  // fewer would be kept
    // Each word in its Turkish lower-case form, for the stop words, the institution stems and the given names.
    std::vector<std::string> folded;
    folded.reserve(words.size());
    for (const Word& w : words) folded.push_back(turkish_lowercase(w.text));
    std::size_t first = 0;
    std::size_t last = words.size();
    while (first < last && is_folded_stop_word(folded[first])) ++first;
    while (last > first && is_folded_stop_word(folded[last - 1])) --last;
    if (last - first < 2) return;
    const std::span<const Word> kept(words.data() + first, last - first);
    // Looks at every word of the run, including the stop words that were trimmed off.
    const bool institution =
        std::any_of(folded.begin(), folded.end(), [](const std::string& f) { return starts_with_institution_stem(f); });
    if (!institution) {
      const auto& names = given_name_set();
      // The first kept word that is a given name decides the grade. If another kept word follows
      // it, the run yields up to three words from that name, graded heuristic, and ends. If the
      // name is the last kept word, the search stops and the run falls through to the weak grade
      // ("Yılmaz Ahmet"). folded[first + i] is the folded form of kept[i].
      for (std::size_t i = 0; i < kept.size(); ++i) {
        if (!names.contains(folded[first + i])) continue;
        if (i + 1 < kept.size()) {
          push_words(text, out, kept, i, 3, Certainty::Heuristic, "person-gazetteer");
          return;
        }
        break;
      }
    }
    // The weak fallback: the first three kept words, for a run with no usable given name or one
    // that holds an institution stem.
    push_words(text, out, kept, 0, 3, Certainty::Weak, "person-capitalised-run");
  });
}

}  // namespace corvanelle::masking
