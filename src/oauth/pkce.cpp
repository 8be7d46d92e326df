/*
 * Builds the PKCE pair and random tokens, and converts text to and from the form encoding.
 * random_urlsafe_token fills a buffer from the runtime's random source and Base64-encodes it
 * URL-safe without padding. new_pkce takes a 32-byte token as the verifier and hashes its text
 * with SHA-256 to get the challenge. The pair overload of form_encode joins the per-text encoding
 * with "=" and "&"; parse_query reverses it through form_decode, and find_query_value picks the
 * first match.
 */
#include "oauth/pkce.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/core.h>
#include <openssl/sha.h>

#include "http_syntax/http_syntax.hpp"
#include "runtime/base64.hpp"
#include "runtime/random.hpp"

namespace corvanelle::oauth {
namespace {

// application/x-www-form-urlencoded: "+" is a space, then the percent-escapes.
std::string form_decode(std::string_view text) {
  // The "+" replacement runs before percent decoding, so an escaped "%2B" still decodes to a
  // literal "+", not a space.
  std::string spaced(text);
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  return http_syntax::percent_decode(spaced);
}

}  // namespace

std::expected<std::string, std::string> random_urlsafe_token(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (!runtime::fill_random(std::span(reinterpret_cast<std::uint8_t*>(raw.data()), raw.size()))) {
    return std::unexpected(fmt::format("randomness unavailable: {}", std::strerror(errno)));
  }
  return runtime::base64_encode(raw, runtime::Base64Alphabet::url_safe, false);
}

std::string code_challenge(std::string_view verifier) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  // The verifier's characters are hashed as they stand, not the bytes they encode: the challenge
  // covers the 43-character text.
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return runtime::base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()),
                                runtime::Base64Alphabet::url_safe, false);
}

std::expected<Pkce, std::string> new_pkce() {
  auto verifier = random_urlsafe_token(32);
  if (!verifier) return std::unexpected(verifier.error());
  Pkce p;
  // The challenge is computed before the verifier is moved out of the expected, because
  // code_challenge reads it.
  p.challenge = code_challenge(*verifier);
  p.verifier = std::move(*verifier);
  return p;
}

std::string form_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // For "a b&c": "a", "b" and "c" stay, the space becomes "+", and "&" goes through
    // append_percent_encoded, giving "a+b%26c".
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      http_syntax::append_percent_encoded(out, c);
    }
  }
  return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += form_encode(k);
    out.push_back('=');
    out += form_encode(v);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // With no "&" left, the rest is the last piece; "a=1&&b" yields (a,"1") and (b,"") because the
    // empty middle piece is skipped.
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(form_decode(piece), std::string());
    } else {
      // Only the first "=" splits, so "k=a=b" gives key "k" and value "a=b".
      out.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
    }
  }
  return out;
}

std::optional<std::string> find_query_value(const std::vector<std::pair<std::string, std::string>>& pairs,
                                            std::string_view key) {
  // When a key repeats in the query, its first value wins and later ones are ignored.
  for (const auto& [k, v] : pairs)
    if (k == key) return v;
  return std::nullopt;
}

}  // namespace corvanelle::oauth
