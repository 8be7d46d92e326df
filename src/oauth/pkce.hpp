// PKCE (RFC 7636, method S256), random URL-safe tokens and the form encoding of OAuth requests and
// redirects (application/x-www-form-urlencoded as browsers write it).
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanelle::oauth {

// `bytes` random bytes in URL-safe Base64 without padding (32 bytes: 43 characters; 16 bytes: 22), or
// "randomness unavailable: {}" with the system's error text.
[[nodiscard]] std::expected<std::string, std::string> random_urlsafe_token(std::size_t bytes = 32);

// URL-safe Base64 without padding of SHA-256 of the verifier's text (43 characters).
std::string code_challenge(std::string_view verifier);

// A fresh verifier (32 random bytes) with its S256 challenge.
struct Pkce {
  std::string verifier;
  std::string challenge;
};
[[nodiscard]] std::expected<Pkce, std::string> new_pkce();

// Letters, digits and "*-._" stay, a space becomes "+", every other byte "%XX" (upper-case hexadecimal).
std::string form_encode(std::string_view text);
// "k=v&k=v" of the pairs, each side form-encoded.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);

// Splits a query (without "?") at "&" into decoded pairs: "+" is a space, "%XX" the byte it names, any other
// "%" stays as it is; a piece without "=" has an empty value; empty pieces are skipped.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);
// The value of the first pair with this key.
std::optional<std::string> find_query_value(const std::vector<std::pair<std::string, std::string>>& pairs,
                                            std::string_view key);

}  // namespace corvanelle::oauth
