/*
 * Encodes each three bytes as four characters of the chosen alphabet, with a shorter tail and
 * optional "=" padding. The decoder first splits off trailing "=" and checks them against the
 * padding mode and length. It then shifts each character's 6-bit value into an accumulator, emits
 * a byte whenever 8 bits are ready, and finally requires the leftover bits to be zero.
 * base64_decode drops base64_decode_checked's message.
 */
#include "runtime/base64.hpp"

#include <array>
#include <cstdint>

#include <fmt/core.h>

namespace corvanelle::runtime {

namespace {

constexpr std::string_view standard_chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view url_chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps each byte to its index in the alphabet and all others to -1; "=" is in neither alphabet, so
// it maps to -1.
constexpr std::array<std::int8_t, 256> reverse(std::string_view chars) {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    table[static_cast<unsigned char>(chars[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

constexpr auto standard_values = reverse(standard_chars);
constexpr auto url_values = reverse(url_chars);

}  // namespace

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet, bool pad) {
  const std::string_view chars = alphabet == Base64Alphabet::standard ? standard_chars : url_chars;
  std::string out;
  // Upper bound: 5 bytes give (5 + 2) / 3 * 4 = 8 characters, and unpadded output is shorter.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    // Example: bytes 0x4D 0x61 0x6E give v = 0x4D616E, split into the indexes 19, 22, 5, 46.
    const std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out.push_back(chars[v >> 18 & 63]);
    out.push_back(chars[v >> 12 & 63]);
    out.push_back(chars[v >> 6 & 63]);
    out.push_back(chars[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  // One byte needs two characters (8 bits plus 4 zero bits), and two bytes need three.
  if (rest == 1) {
    const std::uint32_t v = byte(i) << 16;
    out.push_back(chars[v >> 18 & 63]);
    out.push_back(chars[v >> 12 & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    const std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out.push_back(chars[v >> 18 & 63]);
    out.push_back(chars[v >> 12 & 63]);
    out.push_back(chars[v >> 6 & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

std::expected<std::string, std::string> base64_decode_checked(std::string_view text, Base64Alphabet alphabet,
                                                              Base64Padding padding) {
  const auto& values = alphabet == Base64Alphabet::standard ? standard_values : url_values;
  auto bad_length = [&] { return std::unexpected(fmt::format("invalid length {}", text.size())); };

  // Split off the padding and check it against the mode.
  std::size_t pads = 0;
  while (pads < text.size() && pads < 3 && text[text.size() - 1 - pads] == '=') ++pads;
  // At most three "=" are split off, so a fourth stays in the body and fails as an invalid byte.
  std::string_view body = text.substr(0, text.size() - pads);
  if (pads > 0) {
    if (padding == Base64Padding::forbidden) return std::unexpected(std::string("invalid padding"));
    if (text.size() % 4 != 0) return bad_length();
  } else if (padding == Base64Padding::required && text.size() % 4 != 0) {
    return bad_length();
  }
  const std::size_t tail = body.size() % 4;
  // A single leftover character carries 6 bits, too few for a byte.
  if (tail == 1) return bad_length();
  // When padded, the padding must be exactly what the tail needs.
  if (pads > 0 && pads != (4 - tail) % 4) return std::unexpected(std::string("invalid padding"));

  std::string out;
  out.reserve(body.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const auto ch = static_cast<unsigned char>(body[i]);
    const std::int8_t v = values[ch];
    // Outside the alphabet, or "=" inside the text.
    if (v < 0) return std::unexpected(fmt::format("invalid byte 0x{:02x} at offset {}", ch, i));
    // acc is never masked; unsigned wraparound drops old high bits, and only its low bits are ever
    // read. Example: values 16 and 16 give acc = 1040 and bits = 12, so the byte (1040 >> 4) &
    // 0xFF = 65 is emitted, leaving bits = 4 and 1040 & 15 = 0.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Unused low bits of the last character must be zero (one canonical text per byte string).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return std::unexpected(fmt::format("invalid last symbol at offset {}", body.size() - 1));
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet, Base64Padding padding) {
  auto decoded = base64_decode_checked(text, alphabet, padding);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

}  // namespace corvanelle::runtime
