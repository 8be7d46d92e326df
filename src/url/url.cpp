/*
 * Parses URLs after the WHATWG URL Standard and serialises them. parse trims and cleans the input,
 * turns an optional base Url into a working Record whose path is a list of segments, and runs
 * run_parser. run_parser is a single-pass state machine that moves a byte cursor forward, steps it
 * back to have the next state re-read a byte, and gathers each component in one shared buffer.
 * Hosts go through parse_host, which splits into IPv6, opaque, IPv4 and domain handling (domains
 * through libidn2). Paths, queries, fragments and userinfo are percent-encoded with the set each
 * one needs. The finished Record becomes a Url with a slash-joined path, which href and origin
 * serialise.
 */
#include "url/url.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

#include <fmt/format.h>
#include <idn2.h>

#include "http_syntax/http_syntax.hpp"

// The basic URL parser of the WHATWG URL Standard, state by state, over the UTF-8 bytes of the input. The
// input is taken as UTF-8: every byte of a non-ASCII character is percent-encoded on its own, which gives the
// standard's result for valid UTF-8 (bytes of invalid UTF-8 are encoded as they are; a browser would have
// turned them into U+FFFD first).

namespace corvanelle::url {
namespace {

constexpr std::string_view relative_without_base = "relative URL without a base";
constexpr std::string_view invalid_port = "invalid port number";
constexpr std::string_view empty_host = "empty host";
constexpr std::string_view invalid_domain_character = "invalid domain character";
constexpr std::string_view invalid_ipv4 = "invalid IPv4 address";
constexpr std::string_view invalid_ipv6 = "invalid IPv6 address";
constexpr std::string_view invalid_idn = "invalid international domain name";

using Failure = std::unexpected<std::string>;
Failure fail(std::string_view message) { return Failure(std::string(message)); }

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
// The `c >= 0` test keeps the parser's end-of-input value -1 from being looked up as a byte.
bool is_hex(int c) { return c >= 0 && http_syntax::hex_digit_value(static_cast<char>(c)) >= 0; }
using http_syntax::ascii_lower;

// ---- percent-encode sets ------------------------------------------------------------------------

enum class EncodeSet { c0, fragment, query, special_query, path, userinfo };

// The sets nest. Every byte outside printable ASCII is in all of them, so each byte of a UTF-8
// character is encoded, and c0 adds nothing else. fragment adds space, quote, angle brackets and
// backtick, while query has '#' where fragment has the backtick. special_query adds the
// apostrophe, and path adds ?, ^, backtick and braces to query. userinfo, the last case, adds the
// listed delimiters to path. For example, '{' is encoded in paths and userinfo but kept in
// queries.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  if (set == EncodeSet::c0) return false;
  if (set == EncodeSet::fragment) return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
  const bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
  if (set == EncodeSet::query) return query;
  if (set == EncodeSet::special_query) return query || c == '\'';
  const bool path = query || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
  if (set == EncodeSet::path) return path;
  return path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' || c == ']' ||
         c == '|';
}

void encode_byte(std::string& out, char ch, EncodeSet set) {
  const auto c = static_cast<unsigned char>(ch);
  if (in_set(c, set)) {
    http_syntax::append_percent_encoded(out, c);
  } else {
    out.push_back(ch);
  }
}

void encode_into(std::string& out, std::string_view s, EncodeSet set) {
  for (char ch : s) encode_byte(out, ch, set);
}

// ---- hosts --------------------------------------------------------------------------------------

bool forbidden_host_code_point(unsigned char c) {
  // Bytes refused in an opaque host; '%' is not among them, so percent-escapes in such hosts
  // survive.
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' ||
         c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}

// Domains also refuse every C0 control, '%' and DEL. The check runs on the ASCII form after
// percent-decoding, so an input "%25" ends up refused as '%'.
bool forbidden_domain_code_point(unsigned char c) {
  return forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Always yields at least one part; "1.2." gives "1", "2" and "", and an empty string gives one
// empty part, which callers reading back() rely on.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// An IPv4 number: decimal, octal after "0", hexadecimal after "0x". Values past 2^40 are kept at 2^40: they
// fail the range checks all the same.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  // An empty part is not a number.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // The prefix picks the radix: "0x1F" is 31 and "017" is 15, while "0" alone stays decimal
  // because the octal branch needs two characters. "0x" alone leaves no digits and reads as 0.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t v = 0;
  for (char c : s) {
    int d = -1;
    if (radix == 16) d = http_syntax::hex_digit_value(c);
    else if (radix == 10 && is_digit(c)) d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
    if (d < 0) return std::nullopt;
    // Since v never exceeds 2^40, v * 16 + 15 stays below 2^45, so the arithmetic cannot wrap
    // before the clamp.
    v = std::min<std::uint64_t>(v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d), 1ull << 40);
  }
  return v;
}

// Decides whether a domain goes to the IPv4 parser. One trailing dot is ignored unless it is the
// whole host. The last label counts when it is all decimal digits or parses as an IPv4 number in
// some radix, so "a.09" is sent to parse_ipv4 and refused there instead of being kept as a domain.
bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); })) return true;
  return parse_ipv4_number(last).has_value();
}

std::expected<std::string, std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail(invalid_ipv4);
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = parse_ipv4_number(p);
    if (!n) return fail(invalid_ipv4);
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail(invalid_ipv4);
  }
  const std::size_t n = numbers.size();
  if (numbers.back() >= (1ull << (8 * (5 - n)))) return fail(invalid_ipv4);
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < n; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (ipv4 >> 24) & 255, (ipv4 >> 16) & 255, (ipv4 >> 8) & 255, ipv4 & 255);
}

// Reads up to eight 16-bit pieces from the text inside the brackets. `compress` records the piece
// index where "::" stood; pieces after it are parsed in place and moved to the end afterwards. A
// dotted IPv4 tail fills two pieces, so it needs piece <= 6 and exactly four decimal numbers, none
// with a leading zero.
std::expected<std::string, std::string> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  // A leading ':' must be "::"; piece and compress both become 1, and piece 0 stays zero.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail(invalid_ipv6);
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return fail(invalid_ipv6);
    // A ':' where a piece should start is the second colon of "::"; a second "::" fails.
    if (at(p) == ':') {
      if (compress != -1) return fail(invalid_ipv6);
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // At most four hex digits make a piece; in "12345" the fifth digit fails below as an
    // unexpected byte.
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(http_syntax::hex_digit_value(in[p]));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail(invalid_ipv6);
      // Steps back over the digits just read as hex: they were the first IPv4 number.
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return fail(invalid_ipv6);
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return fail(invalid_ipv6);
        }
        if (!is_digit(at(p))) return fail(invalid_ipv6);
        while (is_digit(at(p))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) ipv4_piece = number;
          else if (ipv4_piece == 0) return fail(invalid_ipv6);
          else ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return fail(invalid_ipv6);
          ++p;
        }
        auto& slot = address[static_cast<std::size_t>(piece)];
        slot = static_cast<std::uint16_t>(slot * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail(invalid_ipv6);
      break;
    }
    // A ':' after a piece must be followed by more input, so a trailing single colon fails.
    if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return fail(invalid_ipv6);
    } else if (at(p) != -1) {
      return fail(invalid_ipv6);
    }
    address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Moves the pieces read after "::" to the end, last first, leaving zeros between. In "1::2",
  // piece 0 is 1, the second colon makes piece and compress 2, and 2 lands in piece 2. One swap
  // then moves it to piece 7, giving 1:0:0:0:0:0:0:2.
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(piece)], address[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail(invalid_ipv6);
  }
  // Lower-case hex, the first longest run of two or more zero pieces compressed.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  // Pieces 1,0,0,0,0,0,0,2 give "[1::2]": the ':' after the piece before the run and the run's own
  // ':' form "::". All zeros give "[::]" because the run starts at 0 and the index jumps to the
  // end.
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    out += fmt::format("{:x}", address[static_cast<std::size_t>(i)]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// UTS #46 ToASCII as the standard asks for it (non-transitional, no hyphen checks). libidn2's non-transitional
// mode adds the IDNA2008 validity rules, which refuse symbols such as U+2603 that UTS #46 keeps; its
// transitional mode checks UTS #46 validity alone but maps the four deviation characters (sharp s, final
// sigma, ZWJ, ZWNJ). So a domain without deviation characters, where both modes map alike, goes through the
// transitional mode, and one with them through the non-transitional mode.
std::expected<std::string, std::string> unicode_to_ascii(const std::string& domain) {
  const bool deviation = domain.find("\xC3\x9F") != std::string::npos ||      // U+00DF
                         domain.find("\xCF\x82") != std::string::npos ||      // U+03C2
                         domain.find("\xE2\x80\x8C") != std::string::npos ||  // U+200C
                         domain.find("\xE2\x80\x8D") != std::string::npos;    // U+200D
  char* out = nullptr;
  // IDN2_NFC_INPUT puts the input in NFC before mapping. On any error, a buffer libidn2 did
  // allocate is freed and the single invalid_idn message is returned.
  const int rc = idn2_to_ascii_8z(domain.c_str(), &out,
                                  IDN2_NFC_INPUT | (deviation ? IDN2_NONTRANSITIONAL : IDN2_TRANSITIONAL));
  if (rc != IDN2_OK || out == nullptr) {
    if (out != nullptr) idn2_free(out);
    return fail(invalid_idn);
  }
  std::string ascii = ascii_lower(out);
  idn2_free(out);
  return ascii;
}

// The domain's ASCII form: an ASCII domain is only lower-cased (it never fails, "xn--" labels included).
std::expected<std::string, std::string> domain_to_ascii(const std::string& domain) {
  const bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::expected<std::string, std::string> result = ascii ? std::expected<std::string, std::string>(ascii_lower(domain))
                                                         : unicode_to_ascii(domain);
  if (!result) return result;
  // Forbidden bytes are checked on the final ASCII form, after IDNA mapping, so they are judged on
  // what will be serialised.
  if (result->empty()) return fail(empty_host);
  for (char c : *result) {
    if (forbidden_domain_code_point(static_cast<unsigned char>(c))) return fail(invalid_domain_character);
  }
  return result;
}

// Bracketed input is IPv6, and the brackets must enclose the whole host. Hosts of non-special
// schemes (`opaque`) only refuse forbidden bytes and keep the rest, encoding non-ASCII bytes.
// Other hosts are percent-decoded and mapped to ASCII. When their last label looks numeric they go
// to the IPv4 parser, which either returns a dotted quad or fails with no fallback to a domain.
std::expected<std::string, std::string> parse_host(std::string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return fail(invalid_ipv6);
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (opaque) {
    for (char c : input) {
      if (forbidden_host_code_point(static_cast<unsigned char>(c))) return fail(invalid_domain_character);
    }
    std::string out;
    encode_into(out, input, EncodeSet::c0);
    return out;
  }
  auto ascii = domain_to_ascii(http_syntax::percent_decode(input));
  if (!ascii) return ascii;
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// ---- paths --------------------------------------------------------------------------------------

bool single_dot(std::string_view s) { return s == "." || ascii_lower(s) == "%2e"; }
// Matches ".." with either dot written "%2e" in any case, such as ".%2E"; lengths outside 2 to 6
// are refused before lower-casing.
bool double_dot(std::string_view s) {
  if (s.size() < 2 || s.size() > 6) return false;
  const std::string l = ascii_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// A letter followed by ':' or '|', as in "C|"; the normalized form requires ':'.
bool is_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|'); }
bool is_normalized_drive_letter(std::string_view s) { return is_drive_letter(s) && s[1] == ':'; }
// A drive letter that is the whole rest of the input or is followed by a slash, backslash, '?' or
// '#': "c:/x" qualifies and "c:x" does not.
bool starts_with_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// The working form of a URL while it is parsed: the path as a list of segments.
struct Record {
  std::string scheme;
  std::string username;
  std::string password;
  // nullopt means no host at all, and href then writes no "//"; file URLs use the empty string as
  // their empty host.
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::vector<std::string> path;
  // Holds the path instead of `path` when opaque_path is set, as for "mailto:x".
  std::string opaque;
  bool opaque_path = false;
  // nullopt and empty differ: "a:b?" keeps an empty query, and href writes its '?'.
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool special() const {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
  }
  // Drops the last segment, except that a file URL's lone normalized drive letter stays, so ".."
  // never climbs above "C:".
  void shorten_path() {
    if (scheme == "file" && path.size() == 1 && is_normalized_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  }
};

// Splits a serialised path back into segments. "/a/b/" gives "a", "b" and ""; "/" gives one empty
// segment; an empty path gives none.
Record record_of(const Url& u) {
  Record r;
  r.scheme = u.scheme;
  r.username = u.username;
  r.password = u.password;
  r.host = u.host;
  r.port = u.port;
  r.opaque_path = u.opaque_path;
  if (u.opaque_path) {
    r.opaque = u.path;
  } else if (!u.path.empty()) {
    // Segments never hold "/": it always ends one.
    std::string_view rest = std::string_view(u.path).substr(1);
    while (true) {
      const auto slash = rest.find('/');
      r.path.emplace_back(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  r.query = u.query;
  r.fragment = u.fragment;
  return r;
}

// Each segment is written after a '/', so no segments give an empty path and one empty segment
// gives "/".
Url url_of(Record r) {
  Url u;
  u.scheme = std::move(r.scheme);
  u.username = std::move(r.username);
  u.password = std::move(r.password);
  u.host = std::move(r.host);
  u.port = r.port;
  u.opaque_path = r.opaque_path;
  if (r.opaque_path) {
    u.path = std::move(r.opaque);
  } else {
    for (const auto& segment : r.path) {
      u.path.push_back('/');
      u.path += segment;
    }
  }
  u.query = std::move(r.query);
  u.fragment = std::move(r.fragment);
  return u;
}

enum class State {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

// The value of `c` once p reaches n; each state gets to see the end through it.
constexpr int eof = -1;

std::string strip_input(std::string_view raw) {
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  input.reserve(raw.size());
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }
  return input;
}

// Runs one iteration per position, from 0 to n, the last with c == eof. A state hands the current
// byte to the next state by decrementing p, which the loop's ++p restores, and skips a byte by
// incrementing p. `buffer` collects the component being read and is cleared once that component is
// stored.
std::expected<Url, std::string> run_parser(const std::string& input, const Record* base) {
  Record url;
  State state = State::scheme_start;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const auto n = static_cast<std::ptrdiff_t>(input.size());
  std::ptrdiff_t p = 0;

  for (;; ++p) {
    const int c = p < n ? static_cast<unsigned char>(input[static_cast<std::size_t>(p)]) : eof;
    // What follows the current code point.
    const auto remaining = [&]() -> std::string_view {
      return p + 1 < n ? std::string_view(input).substr(static_cast<std::size_t>(p + 1)) : std::string_view();
    };
    const auto from_here = [&]() -> std::string_view {
      return p < n ? std::string_view(input).substr(static_cast<std::size_t>(p)) : std::string_view();
    };
    // Backslash acts as a slash only for special schemes, so "http:\a" reads like "http:/a".
    const bool slash = c == '/' || (url.special() && c == '\\');
    const bool ends_authority = c == eof || slash || c == '?' || c == '#';
    // "?" starts the query and "#" the fragment: true when `c` was one of them.
    const auto query_or_fragment = [&] {
      if (c == '?') {
        url.query = "";
        state = State::query;
      } else if (c == '#') {
        url.fragment = "";
        state = State::fragment;
      }
      return c == '?' || c == '#';
    };

    switch (state) {
      case State::scheme_start:
        if (is_alpha(c)) {
          buffer.push_back(ascii_lower(static_cast<char>(c)));
          state = State::scheme;
        } else {
          // No leading letter, so the same byte is read again with no scheme.
          state = State::no_scheme;
          --p;
        }
        break;

      case State::scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(ascii_lower(static_cast<char>(c)));
        } else if (c == ':') {
          url.scheme = std::move(buffer);
          buffer.clear();
          if (url.scheme == "file") {
            state = State::file;
          } else if (url.special() && base != nullptr && base->scheme == url.scheme) {
            state = State::special_relative_or_authority;
          } else if (url.special()) {
            state = State::special_authority_slashes;
          } else if (remaining().starts_with('/')) {
            state = State::path_or_authority;
            ++p;
          } else {
            url.opaque_path = true;
            state = State::opaque_path;
          }
        } else {
          // Not a scheme after all, as in "a b": the whole input is read again from the start with
          // no scheme, since p = -1 becomes 0 at the loop's increment.
          buffer.clear();
          state = State::no_scheme;
          p = -1;
        }
        break;

      case State::no_scheme:
        // A relative reference needs a base, and a base with an opaque path only accepts a bare
        // fragment: against "mailto:x", "#y" gives "mailto:x#y" and anything else fails.
        if (base == nullptr || (base->opaque_path && c != '#')) return fail(relative_without_base);
        if (base->opaque_path && c == '#') {
          url.scheme = base->scheme;
          url.opaque_path = true;
          url.opaque = base->opaque;
          url.query = base->query;
          url.fragment = "";
          state = State::fragment;
        } else if (base->scheme != "file") {
          state = State::relative;
          --p;
        } else {
          state = State::file;
          --p;
        }
        break;

      case State::special_relative_or_authority:
        // Two slashes start a new authority even when the base has the same scheme; otherwise the
        // input is relative to the base.
        if (c == '/' && remaining().starts_with('/')) {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::relative;
          --p;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::relative:
        url.scheme = base->scheme;
        if (c == '/' || (url.special() && c == '\\')) {
          state = State::relative_slash;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          url.path = base->path;
          url.query = base->query;
          if (!query_or_fragment() && c != eof) {
            url.query.reset();
            url.shorten_path();
            state = State::path;
            --p;
          }
        }
        break;

      // A second slash starts an authority. Otherwise the path is absolute and keeps the base's
      // host and credentials.
      case State::relative_slash:
        if (url.special() && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          state = State::path;
          --p;
        }
        break;

      case State::special_authority_slashes:
        // Consumes "//" if present and carries on either way, so "http:h" and "http:/h" still
        // reach the authority with host "h".
        state = State::special_authority_ignore_slashes;
        if (c == '/' && remaining().starts_with('/')) {
          ++p;
        } else {
          --p;
        }
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
        }
        break;

      case State::authority:
        // Each '@' turns the buffer into userinfo. A later '@' means the earlier one was text, so
        // "%40" is prepended: "a@b@c" gives user "a%40b" and host "c". The first ':' splits user
        // from password, and any later ':' is encoded into the password.
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer) {
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            encode_byte(password_token_seen ? url.password : url.username, b, EncodeSet::userinfo);
          }
          buffer.clear();
        } else if (ends_authority) {
          if (at_sign_seen && buffer.empty()) return fail(empty_host);
          // Rewinds the cursor to the start of the buffered host text, with the extra 1 cancelling
          // the loop's increment, so the host state reads it again along with the ending byte. An
          // '@' with nothing after it fails.
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::host:
        // A ':' ends the host and starts the port only outside "[...]", where an IPv6 address uses
        // colons.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail(empty_host);
          auto host = parse_host(buffer, !url.special());
          if (!host) return std::unexpected(host.error());
          url.host = std::move(*host);
          buffer.clear();
          state = State::port;
        } else if (ends_authority) {
          --p;
          if (url.special() && buffer.empty()) return fail(empty_host);
          auto host = parse_host(buffer, !url.special());
          if (!host) return std::unexpected(host.error());
          url.host = std::move(*host);
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::port:
        if (is_digit(c)) {
          buffer.push_back(static_cast<char>(c));
        } else if (ends_authority) {
          if (!buffer.empty()) {
            std::uint64_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint64_t>(d - '0');
              if (port > 65535) return fail(invalid_port);
            }
            const auto value = static_cast<std::uint16_t>(port);
            if (default_port(url.scheme) == value) {
              url.port.reset();
            } else {
              url.port = value;
            }
            buffer.clear();
          }
          state = State::path_start;
          --p;
        } else {
          return fail(invalid_port);
        }
        break;

      case State::file:
        // Sets the scheme and the empty host. Unless a slash follows, input against a file base is
        // resolved on that base: a drive letter at the start of the rest drops the base path, and
        // otherwise only the base path's last segment is dropped.
        url.scheme = "file";
        url.host = "";
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (base != nullptr && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (!query_or_fragment() && c != eof) {
            url.query.reset();
            if (!starts_with_drive_letter(from_here())) {
              url.shorten_path();
            } else {
              url.path.clear();
            }
            state = State::path;
            --p;
          }
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          // With a single slash, the base's host is kept and, unless the input has its own drive
          // letter, so is the base's drive-letter segment.
          if (base != nullptr && base->scheme == "file") {
            url.host = base->host;
            if (!starts_with_drive_letter(from_here()) && !base->path.empty() &&
                is_normalized_drive_letter(base->path[0])) {
              url.path.push_back(base->path[0]);
            }
          }
          state = State::path;
          --p;
        }
        break;

      case State::file_host:
        if (c == eof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_drive_letter(buffer)) {
            // The buffer is kept: it becomes the path's first segment.
            state = State::path;
          } else if (buffer.empty()) {
            url.host = "";
            state = State::path_start;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return std::unexpected(host.error());
            url.host = *host == "localhost" ? std::string() : std::move(*host);
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::path_start:
        if (url.special()) {
          state = State::path;
          if (c != '/' && c != '\\') --p;
        } else if (!query_or_fragment() && c != eof) {
          state = State::path;
          if (c != '/') --p;
        }
        break;

      case State::path:
        // A segment ends at a slash, '?', '#' or the end. ".." drops the last segment and "." is
        // skipped, but as the final segment either one adds an empty segment to keep the trailing
        // slash: "/a/b/.." and "/a/." both give "/a/". A drive letter as the first segment of a
        // file path is written with ':'.
        if (c == eof || slash || c == '?' || c == '#') {
          if (double_dot(buffer)) {
            url.shorten_path();
            if (!slash) url.path.emplace_back();
          } else if (single_dot(buffer) && !slash) {
            url.path.emplace_back();
          } else if (!single_dot(buffer)) {
            if (url.scheme == "file" && url.path.empty() && is_drive_letter(buffer)) buffer[1] = ':';
            url.path.push_back(std::move(buffer));
          }
          buffer.clear();
          query_or_fragment();
        } else {
          encode_byte(buffer, static_cast<char>(c), EncodeSet::path);
        }
        break;

      case State::opaque_path:
        // The c0 set leaves printable ASCII as it is, so "<" or "a b" stay literal in an opaque
        // path.
        if (query_or_fragment() || c == eof) break;
        if (c == ' ') {
          // A space right before the query or fragment is encoded, so that it cannot be trimmed away later.
          const auto rest = remaining();
          url.opaque += rest.starts_with('?') || rest.starts_with('#') ? "%20" : " ";
        } else {
          encode_byte(url.opaque, static_cast<char>(c), EncodeSet::c0);
        }
        break;

      case State::query:
        // The query is buffered and encoded only when it ends; special schemes also encode the
        // apostrophe.
        if (c == '#' || c == eof) {
          encode_into(*url.query, buffer, url.special() ? EncodeSet::special_query : EncodeSet::query);
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::fragment:
        // Every later byte belongs to the fragment, '#' included.
        if (c != eof) encode_byte(*url.fragment, static_cast<char>(c), EncodeSet::fragment);
        break;
    }
    // A state that steps p back at the end runs again with eof in its new state; the loop stops
    // only after an iteration that leaves p at n.
    if (p >= n) break;
  }
  return url_of(std::move(url));
}

}  // namespace

// The ports the port state drops from URLs; file and every non-special scheme have none, so their
// ports are never dropped.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::special() const {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::optional<std::uint16_t> Url::port_or_default() const { return port ? port : default_port(scheme); }

// The password is written only when non-empty, and '@' only when there is some userinfo.
std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += fmt::format(":{}", *port);
  } else if (!opaque_path && path.size() > 1 && path[0] == '/' && path[1] == '/') {
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// A blob URL takes the origin of the URL in its path when that URL is http or https. Only http,
// https, ws, wss and ftp have their own origin, written as scheme, host and any non-default port;
// file and everything else give "null".
std::string Url::origin() const {
  if (scheme == "blob") {
    auto inner = parse(path);
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    return "null";
  }
  if (scheme != "http" && scheme != "https" && scheme != "ws" && scheme != "wss" && scheme != "ftp") return "null";
  std::string out = scheme + "://" + host.value_or("");
  if (port) out += fmt::format(":{}", *port);
  return out;
}

std::expected<Url, std::string> parse(std::string_view input, const Url* base) {
  std::optional<Record> base_record;
  // The base is copied into a Record on each call; the base Url is only read.
  if (base != nullptr) base_record = record_of(*base);
  return run_parser(strip_input(input), base_record ? &*base_record : nullptr);
}

// Form-urlencodes byte by byte: ASCII letters, digits and * - . _ are kept, a space becomes '+',
// and every other byte becomes upper-case %XX, so "a b&c" gives "a+b%26c".
std::string form_urlencode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_alpha(ch) || is_digit(ch) || c == '*' || c == '-' || c == '.' || c == '_') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace corvanelle::url
