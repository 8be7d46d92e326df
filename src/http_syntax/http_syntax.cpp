/*
 * Byte-level checks and conversions for HTTP text: ASCII case folding that ignores the locale,
 * token and header-value tests, a media-type grammar check, Content-Length parsing and
 * percent-encoding in both directions. The lenient and strict decoders share one loop, which
 * differs only in how it handles a malformed escape.
 */
#include "http_syntax/http_syntax.hpp"

#include <algorithm>

namespace corvanelle::http_syntax {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != '\0' && std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), is_tchar); }

bool is_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    // Differs from is_visible_ascii only in letting bytes 0x80 and above through, so UTF-8 text
    // passes here.
    return (c >= 0x20 && c != 0x7F) || c == '\t';
  });
}

bool is_visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
}

bool is_media_type(std::string_view s) {
  std::size_t i = 0;
  const auto token = [&] {
    const std::size_t start = i;
    while (i < s.size() && is_tchar(s[i])) ++i;
    return i > start;
  };
  const auto ows = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  // A cursor i runs through the text. After type/subtype, each loop reads optional whitespace, a
  // ";" and one name=value parameter. E.g. "text/plain; charset=\"utf-8\"" passes. "text/plain;"
  // passes because the text ends after the ";". "text/" fails on the empty subtype.
  if (!token() || i >= s.size() || s[i++] != '/' || !token()) return false;
  while (true) {
    ows();
    if (i == s.size()) return true;
    if (s[i++] != ';') return false;
    ows();
    if (i == s.size()) return true;
    if (!token() || i >= s.size() || s[i++] != '=') return false;
    if (i < s.size() && s[i] == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') {
        // A backslash skips the character after it, so an escaped quote does not close the string.
        if (s[i] == '\\') ++i;
        ++i;
      }
      if (i >= s.size()) return false;
      ++i;
    } else if (!token()) {
      return false;
    }
  }
}

std::optional<std::uint64_t> parse_content_length(std::string_view text) {
  // Nineteen digits keep the value below 2^64, so n * 10 cannot overflow: the largest such value,
  // 9999999999999999999, is under 18446744073709551615. An empty text, a sign or whitespace gives
  // nullopt.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_percent_encoded(std::string& out, unsigned char byte) {
  static constexpr char hex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(hex[byte >> 4]);
  out.push_back(hex[byte & 15]);
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// E.g. "a b/c" becomes "a%20b%2Fc".
std::string percent_encode_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out.push_back(ch);
    } else {
      append_percent_encoded(out, c);
    }
  }
  return out;
}

namespace {

// Decodes into `out`; false at the first malformed escape when `strict`.
bool decode_into(std::string& out, std::string_view v, bool strict) {
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '%') {
      out.push_back(v[i]);
      continue;
    }
    // Both digits must lie inside the text: a "%4" at the end has no second digit, so it counts as
    // malformed.
    const int hi = i + 2 < v.size() ? hex_digit_value(v[i + 1]) : -1;
    const int lo = i + 2 < v.size() ? hex_digit_value(v[i + 2]) : -1;
    if (hi >= 0 && lo >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (strict) {
      return false;
    } else {
      // The lenient mode keeps the "%" and lets the loop copy the bytes after it as ordinary
      // characters, so "%zz" stays "%zz".
      out.push_back('%');
    }
  }
  return true;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  decode_into(out, text, false);
  return out;
}

std::optional<std::string> percent_decode_strict(std::string_view text) {
  std::string out;
  if (!decode_into(out, text, true)) return std::nullopt;
  return out;
}

}  // namespace corvanelle::http_syntax
