// Small text helpers of the OAuth requests and answers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvanelle::oauth {

// A scope parameter's scopes: split at ASCII white space, empty pieces dropped.
std::vector<std::string> split_scopes(std::string_view scope);
// Scopes joined by single spaces.
std::string join_scopes(const std::vector<std::string>& scopes);
// At most `limit` bytes of an answer for a message, control bytes blanked, "..." when cut.
std::string printable_prefix(std::string_view text, std::size_t limit = 200);

}  // namespace corvanelle::oauth
