// Base64 in the standard and the URL-safe alphabets, with strict decoding.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvanelle::runtime {

enum class Base64Alphabet { standard, url_safe };

// How a decoder treats the "=" padding.
enum class Base64Padding {
  required,   // the text must be padded to a multiple of four characters
  optional,   // padded or not, both accepted (but padding, when present, must be complete)
  forbidden,  // no "=" accepted
};

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::standard,
                          bool pad = true);

// Strict: only the alphabet's characters (no white space, no characters of the other alphabet), padding
// as `padding` says, and unused bits of the last character zero. nullopt on any violation.
std::optional<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::standard,
                                         Base64Padding padding = Base64Padding::required);

// The same decoder, saying what is wrong: "invalid length {}", "invalid byte 0x{:02x} at offset {}",
// "invalid padding", "invalid last symbol at offset {}" (unused bits not zero). The message never quotes the
// text itself.
[[nodiscard]] std::expected<std::string, std::string> base64_decode_checked(
    std::string_view text, Base64Alphabet alphabet = Base64Alphabet::standard,
    Base64Padding padding = Base64Padding::required);

}  // namespace corvanelle::runtime
