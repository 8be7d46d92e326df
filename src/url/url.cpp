#include "url/url.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>
#include <idn2.h>

namespace corvanelle::url {
namespace {

constexpr std::string_view relative_without_base = "relative URL without a base";
constexpr std::string_view invalid_port = "invalid port number";
constexpr std::string_view empty_host = "empty host";
constexpr std::string_view invalid_domain_character = "invalid domain character";
constexpr std::string_view invalid_ipv4 = "invalid IPv4 address";
constexpr std::string_view invalid_ipv6 = "invalid IPv6 address";
constexpr std::string_view invalid_idn = "invalid international domain name";

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
int hex_value(char c) { return is_digit(c) ? c - '0' : lower(c) - 'a' + 10; }

enum class EncodeSet { c0, fragment, query, special_query, path, userinfo };

bool needs_encoding(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  if (set == EncodeSet::c0) return false;
  const bool fragment = c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
  if (set == EncodeSet::fragment) return fragment;
  const bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
  if (set == EncodeSet::query) return query;
  if (set == EncodeSet::special_query) return query || c == '\'';
  const bool path = query || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
  if (set == EncodeSet::path) return path;
  return path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' || c == ']' ||
         c == '|';
}

void encode_into(std::string& out, std::string_view s, EncodeSet set) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (needs_encoding(c, set)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(ch);
    }
  }
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool forbidden_host_code_point(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' ||
         c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}

bool forbidden_domain_code_point(unsigned char c) {
  return forbidden_host_code_point(c) || (c <= 0x1F) || c == '%' || c == 0x7F;
}

// --- IPv4 ---------------------------------------------------------------------------------------

std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_hex(c)) d = hex_value(c);
    else if (radix == 10 && is_digit(c)) d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
    else return std::nullopt;
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (v > 0xFFFFFFFFull * 256) return std::nullopt;  // far out of range either way
  }
  return v;
}

bool ends_in_a_number(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    return std::all_of(last.begin() + 2, last.end(), is_hex);
  }
  return false;
}

std::expected<std::string, std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected(std::string(invalid_ipv4));
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = parse_ipv4_number(p);
    if (!n) return std::unexpected(std::string(invalid_ipv4));
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::unexpected(std::string(invalid_ipv4));
  }
  const std::size_t n = numbers.size();
  if (numbers.back() >= (1ull << (8 * (5 - n)))) return std::unexpected(std::string(invalid_ipv4));
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < n; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (ipv4 >> 24) & 255, (ipv4 >> 16) & 255, (ipv4 >> 8) & 255, ipv4 & 255);
}

// --- IPv6 ---------------------------------------------------------------------------------------

std::expected<std::string, std::string> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  const auto fail = [] { return std::unexpected(std::string(invalid_ipv6)); };
  if (p < in.size() && in[p] == ':') {
    if (p + 1 >= in.size() || in[p + 1] != ':') return fail();
    p += 2;
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return fail();
    if (in[p] == ':') {
      if (compress != -1) return fail();
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && p < in.size() && is_hex(in[p])) {
      value = value * 16 + static_cast<unsigned>(hex_value(in[p]));
      ++p;
      ++length;
    }
    if (p < in.size() && in[p] == '.') {
      if (length == 0) return fail();
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return fail();
      int numbers_seen = 0;
      while (p < in.size()) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (in[p] == '.' && numbers_seen < 4) ++p;
          else return fail();
        }
        if (p >= in.size() || !is_digit(in[p])) return fail();
        while (p < in.size() && is_digit(in[p])) {
          const int number = in[p] - '0';
          if (ipv4_piece == -1) ipv4_piece = number;
          else if (ipv4_piece == 0) return fail();
          else ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return fail();
          ++p;
        }
        address[static_cast<std::size_t>(piece)] =
            static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece)] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail();
      break;
    }
    if (p < in.size() && in[p] == ':') {
      ++p;
      if (p >= in.size()) return fail();
    } else if (p < in.size()) {
      return fail();
    }
    address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(piece)], address[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail();
  }
  // Serialise: lower-case hex, the first longest run of two or more zero pieces compressed.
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
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[static_cast<std::size_t>(i)] == 0) continue;
    ignore0 = false;
    if (best == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", address[static_cast<std::size_t>(i)]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// --- hosts --------------------------------------------------------------------------------------

std::expected<std::string, std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return std::unexpected(std::string(invalid_ipv6));
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    for (char c : input) {
      if (forbidden_host_code_point(static_cast<unsigned char>(c))) {
        return std::unexpected(std::string(invalid_domain_character));
      }
    }
    std::string out;
    encode_into(out, input, EncodeSet::c0);
    return out;
  }
  const std::string domain = percent_decode(input);
  std::string ascii;
  const bool all_ascii =
      std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (all_ascii && domain.find("xn--") == std::string::npos) {
    ascii.reserve(domain.size());
    for (char c : domain) ascii.push_back(lower(c));
  } else {
    char* out = nullptr;
    const int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL);
    if (rc != IDN2_OK || out == nullptr) {
      if (out != nullptr) idn2_free(out);
      return std::unexpected(std::string(invalid_idn));
    }
    ascii = out;
    idn2_free(out);
    for (auto& c : ascii) c = lower(c);
  }
  if (ascii.empty()) return std::unexpected(std::string(empty_host));
  for (char c : ascii) {
    if (forbidden_domain_code_point(static_cast<unsigned char>(c))) {
      return std::unexpected(std::string(invalid_domain_character));
    }
  }
  if (ends_in_a_number(ascii)) return parse_ipv4(ascii);
  return ascii;
}

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool double_dot(std::string_view s) {
  if (s == "..") return true;
  std::string l;
  for (char c : s) l.push_back(lower(c));
  return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Builds the serialised path from its raw text (after the authority), resolving "." and "..".
std::string parse_path(std::string_view raw, bool special) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  if (!raw.empty() && (raw[0] == '/' || (special && raw[0] == '\\'))) start = 1;
  while (true) {
    std::size_t end = start;
    while (end < raw.size() && !(raw[end] == '/' || (special && raw[end] == '\\'))) ++end;
    std::string_view seg = raw.substr(start, end - start);
    const bool last = end >= raw.size();
    if (double_dot(seg)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (single_dot(seg)) {
      if (last) segments.emplace_back();
    } else {
      std::string enc;
      encode_into(enc, seg, EncodeSet::path);
      segments.push_back(std::move(enc));
    }
    if (last) break;
    start = end + 1;
  }
  std::string out;
  for (const auto& s : segments) {
    out.push_back('/');
    out += s;
  }
  if (out.empty() && special) out = "/";
  return out;
}

}  // namespace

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

std::string Url::origin() const {
  std::string out = scheme + "://" + host.value_or("");
  if (port) out += fmt::format(":{}", *port);
  return out;
}

std::expected<Url, std::string> parse(std::string_view raw_input) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere go.
  while (!raw_input.empty() && static_cast<unsigned char>(raw_input.front()) <= 0x20) raw_input.remove_prefix(1);
  while (!raw_input.empty() && static_cast<unsigned char>(raw_input.back()) <= 0x20) raw_input.remove_suffix(1);
  std::string input;
  input.reserve(raw_input.size());
  for (char c : raw_input) {
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }

  Url url;
  std::size_t p = 0;
  if (input.empty() || !is_alpha(input[0])) return std::unexpected(std::string(relative_without_base));
  while (p < input.size() && (is_alpha(input[p]) || is_digit(input[p]) || input[p] == '+' || input[p] == '-' ||
                              input[p] == '.')) {
    ++p;
  }
  if (p >= input.size() || input[p] != ':') return std::unexpected(std::string(relative_without_base));
  for (std::size_t i = 0; i < p; ++i) url.scheme.push_back(lower(input[i]));
  std::string_view rest = std::string_view(input).substr(p + 1);
  const bool special = url.special();

  // Fragment and query come off the end first.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment.emplace();
    encode_into(*url.fragment, rest.substr(hash + 1), EncodeSet::fragment);
    rest = rest.substr(0, hash);
  }
  std::optional<std::string_view> raw_query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    raw_query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }

  const auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  bool has_authority = false;
  if (special && url.scheme != "file") {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
    rest.remove_prefix(2);
    has_authority = true;
  }

  if (has_authority) {
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end])) ++end;
    std::string_view authority = rest.substr(0, end);
    rest = rest.substr(end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      authority = authority.substr(at + 1);
      auto colon = userinfo.find(':');
      encode_into(url.username, userinfo.substr(0, colon), EncodeSet::userinfo);
      if (colon != std::string_view::npos) encode_into(url.password, userinfo.substr(colon + 1), EncodeSet::userinfo);
    }
    // The port is after the last colon outside brackets.
    std::string_view host_text = authority;
    std::optional<std::string_view> port_text;
    bool in_brackets = false;
    for (std::size_t i = 0; i < authority.size(); ++i) {
      if (authority[i] == '[') in_brackets = true;
      else if (authority[i] == ']') in_brackets = false;
      else if (authority[i] == ':' && !in_brackets) {
        host_text = authority.substr(0, i);
        port_text = authority.substr(i + 1);
        break;
      }
    }
    if (host_text.empty()) {
      if (special && url.scheme != "file") return std::unexpected(std::string(empty_host));
      if (port_text || !url.username.empty() || !url.password.empty()) {
        return std::unexpected(std::string(empty_host));
      }
      url.host = "";
    } else {
      auto host = parse_host(host_text, special);
      if (!host) return std::unexpected(host.error());
      url.host = std::move(*host);
      if (url.scheme == "file" && url.host == "localhost") url.host = "";
    }
    if (port_text && !port_text->empty()) {
      if (!std::all_of(port_text->begin(), port_text->end(), is_digit)) {
        return std::unexpected(std::string(invalid_port));
      }
      std::uint64_t port = 0;
      for (char c : *port_text) {
        port = port * 10 + static_cast<std::uint64_t>(c - '0');
        if (port > 65535) return std::unexpected(std::string(invalid_port));
      }
      if (default_port(url.scheme) != static_cast<std::uint16_t>(port)) url.port = static_cast<std::uint16_t>(port);
    }
    url.path = parse_path(rest, special);
  } else if (special || (!rest.empty() && rest.front() == '/')) {
    if (url.scheme == "file") url.host = "";
    url.path = parse_path(rest, special);
  } else {
    url.opaque_path = true;
    encode_into(url.path, rest, EncodeSet::c0);
  }

  if (raw_query) {
    url.query.emplace();
    encode_into(*url.query, *raw_query, special ? EncodeSet::special_query : EncodeSet::query);
  }
  return url;
}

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
