/*
 * Draws random bytes from getentropy in pieces. Only random_bytes falls back to OpenSSL's
 * RAND_bytes, and it aborts when both sources fail. random_u64 answers nullopt instead, and
 * uuid_v4 formats 16 such bytes as a version-4 UUID.
 */
#include "runtime/random.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/rand.h>

namespace corvanelle::runtime {

bool fill_random(std::span<std::uint8_t> out) {
  constexpr std::size_t piece = 256;  // getentropy's limit per call
  for (std::size_t at = 0; at < out.size(); at += piece) {
    // For example, 600 bytes are read as 256, 256 and then 88.
    const std::size_t n = std::min(piece, out.size() - at);
    if (getentropy(out.data() + at, n) != 0) return false;
  }
  return true;
}

std::string random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  auto span = std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size());
  if (fill_random(span)) return bytes;
  // RAND_bytes takes an int length, so any count above INT32_MAX skips this fallback.
  if (count <= static_cast<std::size_t>(INT32_MAX) && RAND_bytes(span.data(), static_cast<int>(count)) == 1) {
    return bytes;
  }
  std::fputs("corvanelle: no source of random bytes is available\n", stderr);
  std::abort();
}

std::optional<std::uint64_t> random_u64() {
  std::array<std::uint8_t, 8> raw{};
  if (!fill_random(raw)) return std::nullopt;
  std::uint64_t value = 0;
  std::memcpy(&value, raw.data(), raw.size());
  return value;
}

std::string uuid_v4() {
  std::string raw = random_bytes(16);
  // Byte 6 keeps its low four bits and gets 4 as its high nibble, so the third group starts with
  // '4'. Byte 8 keeps six bits and gets the high bits 10, so its first hex digit is 8, 9, a or b.
  raw[6] = static_cast<char>((raw[6] & 0x0F) | 0x40);  // version 4
  raw[8] = static_cast<char>((raw[8] & 0x3F) | 0x80);  // RFC variant
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, which gives groups of 8, 4, 4, 4 and 12 hex digits,
    // 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    const auto b = static_cast<unsigned char>(raw[i]);
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 0x0F]);
  }
  return out;
}

}  // namespace corvanelle::runtime
