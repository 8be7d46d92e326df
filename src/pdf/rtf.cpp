#include "pdf/rtf.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "http_syntax/http_syntax.hpp"
#include "pdf/text.hpp"
#include "runtime/utf8.hpp"

namespace corvanelle::pdf {
namespace {

constexpr std::array<std::string_view, 11> kSkippedDestinations = {
    "fonttbl", "colortbl", "stylesheet", "info", "pict", "header",
    "footer", "generator", "listtable", "listoverridetable", "rsidtbl",
};

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// What a backslash and a symbol character stand for when they stand for a character: the no-break space,
// the no-break hyphen, and a backslash before a line break (a paragraph mark). Other symbols ("\-", the
// optional hyphen, "\:" and the like) give nothing.
std::string_view symbol_text(char symbol) {
  switch (symbol) {
    case '~':
      return "\u00A0";
    case '_':
      return "-";
    case '\n':
    case '\r':
      return "\n";
    default:
      return {};
  }
}

struct ControlWord {
  std::string_view word;
  std::string_view parameter;
  std::size_t end;  // index after the word, its parameter and one following space
};

// `i` points at the first letter after a backslash.
ControlWord read_control_word(std::string_view s, std::size_t i) {
  const std::size_t word_start = i;
  while (i < s.size() && is_ascii_letter(s[i])) ++i;
  const std::size_t param_start = i;
  while (i < s.size() && (s[i] == '-' || is_digit(s[i]))) ++i;
  ControlWord cw{s.substr(word_start, param_start - word_start), s.substr(param_start, i - param_start), i};
  if (cw.end < s.size() && s[cw.end] == ' ') ++cw.end;
  return cw;
}

// An optional minus sign and decimal digits, clamped; nothing else.
bool parse_parameter(std::string_view p, std::int64_t* value) {
  bool negative = false;
  if (!p.empty() && p.front() == '-') {
    negative = true;
    p.remove_prefix(1);
  }
  if (p.empty() || !std::all_of(p.begin(), p.end(), is_digit)) return false;
  std::int64_t v = 0;
  for (const char c : p) v = std::min<std::int64_t>(v * 10 + (c - '0'), 1'000'000'000);
  *value = negative ? -v : v;
  return true;
}

class Walker {
 public:
  explicit Walker(std::string_view s) : s_(s) {}

  std::string run() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '\\') {
        if (!backslash()) break;
      } else if (c == '{') {
        open_group();
        ++i_;
      } else if (c == '}') {
        close_group();
        ++i_;
      } else if (c == '\n' || c == '\r') {
        ++i_;
      } else {
        flush_surrogate();
        if (!skipping_) out_.push_back(c);
        ++i_;
      }
    }
    flush_surrogate();
    return std::move(out_);
  }

 private:
  // Returns false when the walk ends (a backslash as the last character).
  bool backslash() {
    if (i_ + 1 >= s_.size()) return false;
    const char next = s_[i_ + 1];
    if (next == '\\' || next == '{' || next == '}') {
      emit_char(next);
      i_ += 2;
    } else if (next == '\'') {
      hex_escape();
    } else if (is_ascii_letter(next)) {
      control_word();
    } else if (next == '*') {
      start_skipping();
      i_ += 2;
    } else if (const std::string_view symbol = symbol_text(next); !symbol.empty()) {
      emit_text(symbol);
      i_ += 2;
    } else {
      i_ += 2;  // the backslash and the whole character after it
      while (i_ < s_.size() && is_continuation(s_[i_])) ++i_;
    }
    return true;
  }

  void hex_escape() {
    if (i_ + 4 > s_.size()) {  // fewer than two bytes after the apostrophe
      i_ += 2;
      return;
    }
    const int hi = http_syntax::hex_digit_value(s_[i_ + 2]), lo = http_syntax::hex_digit_value(s_[i_ + 3]);
    i_ += 4;
    if (hi >= 0 && lo >= 0) {
      flush_surrogate();
      if (!skipping_) {
        const char byte = static_cast<char>(hi * 16 + lo);
        decode_windows_1254(std::string_view(&byte, 1), out_);
      }
    } else {
      while (i_ < s_.size() && is_continuation(s_[i_])) ++i_;
    }
  }

  void control_word() {
    const ControlWord cw = read_control_word(s_, i_ + 1);
    i_ = cw.end;
    if (std::find(kSkippedDestinations.begin(), kSkippedDestinations.end(), cw.word) != kSkippedDestinations.end()) {
      start_skipping();
      return;
    }
    std::int64_t value = 0;
    if (cw.word == "u" && parse_parameter(cw.parameter, &value)) {
      unicode_escape(value);
      return;
    }
    if (cw.word == "uc" && parse_parameter(cw.parameter, &value)) {
      fallback_count_ = static_cast<int>(std::clamp<std::int64_t>(value, 0, 16));
      return;
    }
    if (skipping_) return;
    // A table's cells and rows are kept apart as tab-separated lines.
    if (cw.word == "par" || cw.word == "pard" || cw.word == "line" || cw.word == "sect" || cw.word == "row") {
      emit_char('\n');
    } else if (cw.word == "tab" || cw.word == "cell") {
      emit_char('\t');
    }
  }

  // "\uN": a signed 16-bit value; negative numbers stand for N + 65536. Surrogate pairs are joined.
  void unicode_escape(std::int64_t value) {
    if (value < 0) value += 65536;
    char32_t cp = (value < 0 || value > 0xFFFF) ? char32_t{0xFFFD} : static_cast<char32_t>(value);
    if (cp >= 0xDC00 && cp <= 0xDFFF && pending_high_ != 0) {
      cp = 0x10000 + ((pending_high_ - 0xD800) << 10) + (cp - 0xDC00);
      pending_high_ = 0;
      if (!skipping_) append_utf8(out_, cp);
    } else {
      flush_surrogate();
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        pending_high_ = cp;
      } else if (!skipping_) {
        append_utf8(out_, cp);
      }
    }
    skip_fallback();
  }

  // Skips the fallback that stands after "\uN" for readers without Unicode: up to `fallback_count_`
  // characters, a hexadecimal escape or a control word counting as one; a brace ends the fallback.
  void skip_fallback() {
    int left = fallback_count_;
    while (left > 0 && i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '{' || c == '}') return;
      if (c == '\n' || c == '\r') {
        ++i_;
        continue;
      }
      if (c == '\\') {
        if (i_ + 1 >= s_.size()) return;
        const char next = s_[i_ + 1];
        if (next == '\'') {
          i_ = std::min(s_.size(), i_ + 4);
          while (i_ < s_.size() && is_continuation(s_[i_])) ++i_;
        } else if (is_ascii_letter(next)) {
          i_ = read_control_word(s_, i_ + 1).end;
        } else {
          i_ += 2;
          while (i_ < s_.size() && is_continuation(s_[i_])) ++i_;
        }
      } else {
        ++i_;
        while (i_ < s_.size() && is_continuation(s_[i_])) ++i_;
      }
      --left;
    }
  }

  void start_skipping() {
    if (skipping_) return;
    skipping_ = true;
    skip_depth_ = depth_;
  }

  void open_group() {
    ++depth_;
    fallback_stack_.push_back(fallback_count_);
  }

  void close_group() {
    --depth_;
    if (!fallback_stack_.empty()) {
      fallback_count_ = fallback_stack_.back();
      fallback_stack_.pop_back();
    }
    if (skipping_ && depth_ < skip_depth_) skipping_ = false;
  }

  void emit_char(char c) { emit_text(std::string_view(&c, 1)); }

  void emit_text(std::string_view text) {
    flush_surrogate();
    if (!skipping_) out_.append(text);
  }

  // A high surrogate not followed by its low half stands for nothing readable.
  void flush_surrogate() {
    if (pending_high_ == 0) return;
    pending_high_ = 0;
    if (!skipping_) append_utf8(out_, 0xFFFD);
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::int64_t depth_ = 0;
  bool skipping_ = false;
  std::int64_t skip_depth_ = 0;
  int fallback_count_ = 1;
  std::vector<int> fallback_stack_;
  char32_t pending_high_ = 0;
  std::string out_;
};

}  // namespace

std::expected<std::string, std::string> rtf_to_text(std::string_view rtf) {
  // White space may come before the group (the end does not matter to the check).
  if (!runtime::trim_unicode_white_space(rtf).starts_with("{\\rtf")) {
    return std::unexpected(std::string("not an RTF document"));
  }
  return Walker(rtf).run();
}

}  // namespace corvanelle::pdf
