// WWW-Authenticate challenges (RFC 9110 section 11.6.1) and what a sign-in reads from a Bearer challenge
// (RFC 6750 section 3, RFC 9728 section 5.1): the protected-resource metadata address and the scopes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanelle::oauth {

struct Challenge {
  std::string scheme;                                        // as sent
  std::optional<std::string> token68;
  std::vector<std::pair<std::string, std::string>> params;   // names lower-cased, quoted values unescaped
  // The first parameter of that (lower-case) name.
  std::optional<std::string> param(std::string_view name) const;
};

// Every challenge of a header value (or of several values joined by ","), in order. Lenient: a malformed
// piece is skipped up to the next comma; the parse never fails.
std::vector<Challenge> parse_www_authenticate(std::string_view value);

// What the first Bearer challenge (scheme compared without regard to case) says.
struct BearerChallenge {
  std::optional<std::string> resource_metadata;  // as sent, not yet resolved
  std::vector<std::string> scopes;               // "scope" split at white space
  std::optional<std::string> error;
};
std::optional<BearerChallenge> read_bearer_challenge(std::string_view value);

}  // namespace corvanelle::oauth
