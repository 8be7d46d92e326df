/*
 * Scope lists are converted between their space-separated form and a vector, and an answer is
 * shortened into message text; the helpers share no state, and a split followed by a join turns
 * any run of white space into one space.
 */
#include "oauth/text.hpp"

namespace corvanelle::oauth {

std::vector<std::string> split_scopes(std::string_view scope) {
  std::vector<std::string> out;
  std::string piece;
  for (char c : scope) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      // A run of separators yields no empty scope; clear() after the move is needed because a
      // moved-from string is valid but unspecified.
      if (!piece.empty()) out.push_back(std::move(piece));
      piece.clear();
    } else {
      piece.push_back(c);
    }
  }
  if (!piece.empty()) out.push_back(std::move(piece));
  return out;
}

std::string join_scopes(const std::vector<std::string>& scopes) {
  std::string out;
  for (const auto& s : scopes) {
    if (!out.empty()) out.push_back(' ');
    out += s;
  }
  return out;
}

std::string printable_prefix(std::string_view text, std::size_t limit) {
  std::string out;
  // The cast keeps bytes from 0x80 up, so they pass unchanged; for example "a\nb" becomes "a b".
  for (char c : text.substr(0, limit)) out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? ' ' : c);
  if (text.size() > limit) out += "...";
  return out;
}

}  // namespace corvanelle::oauth
