#include "oauth/www_authenticate.hpp"

#include "http_syntax/http_syntax.hpp"
#include "oauth/text.hpp"

namespace corvanelle::oauth {
namespace {

using http_syntax::is_tchar;

bool is_token68_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '+' || c == '/';
}

// A cursor over the header value.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;

  bool done() const { return i >= s.size(); }
  char peek() const { return done() ? '\0' : s[i]; }
  void skip_ows() {
    while (!done() && (s[i] == ' ' || s[i] == '\t')) ++i;
  }
  std::string_view token() {
    const std::size_t start = i;
    while (!done() && is_tchar(s[i])) ++i;
    return s.substr(start, i - start);
  }
  // A quoted string (the cursor on the opening quote); nullopt when it is not closed.
  std::optional<std::string> quoted() {
    std::string out;
    ++i;
    while (!done()) {
      const char c = s[i++];
      if (c == '"') return out;
      if (c == '\\') {
        if (done()) return std::nullopt;
        out.push_back(s[i++]);
      } else {
        out.push_back(c);
      }
    }
    return std::nullopt;
  }
  // Skips to just after the next comma outside a quoted string (or to the end).
  void skip_element() {
    bool in_quote = false;
    while (!done()) {
      const char c = s[i++];
      if (in_quote) {
        if (c == '\\' && !done()) ++i;
        else if (c == '"') in_quote = false;
      } else if (c == '"') {
        in_quote = true;
      } else if (c == ',') {
        return;
      }
    }
  }
  // An auth-param at the cursor: name BWS "=" BWS (token / quoted-string). Leaves the cursor unchanged when
  // there is none.
  std::optional<std::pair<std::string, std::string>> param() {
    const std::size_t start = i;
    const std::string_view name = token();
    if (!name.empty()) {
      skip_ows();
      if (peek() == '=') {
        ++i;
        skip_ows();
        if (peek() == '"') {
          if (auto v = quoted()) return std::pair{http_syntax::ascii_lower(name), std::move(*v)};
        } else if (peek() != '=') {
          // A token, read leniently up to the next comma or white space (servers send bare URLs too).
          const std::size_t from = i;
          while (!done() && s[i] != ',' && s[i] != ' ' && s[i] != '\t' && s[i] != '"') ++i;
          if (i > from) return std::pair{http_syntax::ascii_lower(name), std::string(s.substr(from, i - from))};
        }
      }
    }
    i = start;
    return std::nullopt;
  }
  // True when what follows (after white space) is the end or a comma.
  bool at_element_end() {
    skip_ows();
    return done() || peek() == ',';
  }
};

}  // namespace

std::optional<std::string> Challenge::param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return std::nullopt;
}

std::vector<Challenge> parse_www_authenticate(std::string_view value) {
  std::vector<Challenge> out;
  Cursor c{value};
  while (!c.done()) {
    c.skip_ows();
    if (c.peek() == ',') {
      ++c.i;
      continue;
    }
    if (c.done()) break;
    const std::string_view scheme = c.token();
    if (scheme.empty() || !(c.done() || c.peek() == ' ' || c.peek() == '\t' || c.peek() == ',')) {
      c.skip_element();
      continue;
    }
    Challenge ch;
    ch.scheme = std::string(scheme);
    c.skip_ows();
    if (c.done() || c.peek() == ',') {
      out.push_back(std::move(ch));
      continue;
    }
    // token68, or a list of parameters.
    if (auto p = c.param()) {
      ch.params.push_back(std::move(*p));
      bool bad = !c.at_element_end();
      while (!bad && !c.done()) {
        // After a comma: another parameter of this challenge, or the next challenge.
        const std::size_t mark = c.i;
        ++c.i;  // the comma
        c.skip_ows();
        while (c.peek() == ',') {
          ++c.i;
          c.skip_ows();
        }
        if (c.done()) break;
        auto next = c.param();
        if (!next) {
          c.i = mark + 1;
          break;
        }
        ch.params.push_back(std::move(*next));
        if (!c.at_element_end()) bad = true;
      }
      if (bad) c.skip_element();
      out.push_back(std::move(ch));
      continue;
    }
    const std::size_t start = c.i;
    while (!c.done() && is_token68_char(c.peek())) ++c.i;
    const bool any = c.i > start;
    while (!c.done() && c.peek() == '=') ++c.i;
    if (any && c.at_element_end()) {
      ch.token68 = std::string(value.substr(start, c.i - start));
      while (!ch.token68->empty() && (ch.token68->back() == ' ' || ch.token68->back() == '\t')) ch.token68->pop_back();
      out.push_back(std::move(ch));
    } else {
      c.skip_element();
    }
  }
  return out;
}

std::optional<BearerChallenge> read_bearer_challenge(std::string_view value) {
  for (const auto& ch : parse_www_authenticate(value)) {
    if (!http_syntax::equals_ignoring_ascii_case(ch.scheme, "bearer")) continue;
    BearerChallenge b;
    b.resource_metadata = ch.param("resource_metadata");
    b.error = ch.param("error");
    if (auto scope = ch.param("scope")) b.scopes = split_scopes(*scope);
    return b;
  }
  return std::nullopt;
}

}  // namespace corvanelle::oauth
