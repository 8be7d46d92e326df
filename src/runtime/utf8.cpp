#include "runtime/utf8.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvanelle::runtime {

namespace {

// Allowed range of the second byte for a lead byte; later bytes are always 80..BF.
struct Lead {
  int length;  // 0: not a lead byte
  unsigned char low;
  unsigned char high;
};

Lead lead_of(unsigned char b) {
  if (b < 0x80) return {1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};  // no overlongs
  if (b == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};  // no overlongs
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
  return {0, 0, 0};  // continuation bytes, C0, C1, F5..FF
}

}  // namespace

Utf8Decoded decode_utf8_at(std::string_view bytes, std::size_t offset) {
  if (offset >= bytes.size()) return {replacement_character, 0, false};
  const auto b0 = static_cast<unsigned char>(bytes[offset]);
  const Lead lead = lead_of(b0);
  if (lead.length == 1) return {b0, 1, true};
  if (lead.length == 0) return {replacement_character, 1, false};
  char32_t cp = b0 & (0xFF >> (lead.length + 1));
  for (int i = 1; i < lead.length; ++i) {
    if (offset + i >= bytes.size()) return {replacement_character, static_cast<std::size_t>(i), false};
    const auto b = static_cast<unsigned char>(bytes[offset + i]);
    const unsigned char low = i == 1 ? lead.low : 0x80;
    const unsigned char high = i == 1 ? lead.high : 0xBF;
    if (b < low || b > high) return {replacement_character, static_cast<std::size_t>(i), false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, static_cast<std::size_t>(lead.length), true};
}

namespace {

// The number of leading ASCII bytes, taken 64 at a time where the processor has SSE2, else eight at a time.
std::size_t ascii_run(const char* p, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 64 <= n; i += 64) {
    const auto* v = reinterpret_cast<const __m128i*>(p + i);
    const __m128i any = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(v), _mm_loadu_si128(v + 1)),
                                     _mm_or_si128(_mm_loadu_si128(v + 2), _mm_loadu_si128(v + 3)));
    if (_mm_movemask_epi8(any) != 0) break;
  }
  for (; i + 16 <= n; i += 16) {
    if (const int high = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))); high != 0)
      return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(high)));
  }
#endif
  constexpr std::uint64_t high_bits = 0x8080808080808080ULL;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, sizeof w);
    if (const std::uint64_t high = w & high_bits; high != 0) {
      if constexpr (std::endian::native == std::endian::little) return i + (std::countr_zero(high) >> 3);
      break;
    }
  }
  while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
  return i;
}

// The offset of the first byte that is not part of valid UTF-8 (the size when there is none): ASCII runs in
// bulk, other characters one at a time.
std::size_t first_invalid(std::string_view bytes, std::size_t from) {
  std::size_t i = from;
  while (true) {
    i += ascii_run(bytes.data() + i, bytes.size() - i);
    if (i >= bytes.size()) return bytes.size();
    do {
      const auto d = decode_utf8_at(bytes, i);
      if (!d.valid) return i;
      i += d.length;
    } while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) >= 0x80);
  }
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) { return first_invalid(bytes, 0) == bytes.size(); }

std::string utf8_lossy(std::string_view bytes) {
  std::size_t i = first_invalid(bytes, 0);
  if (i == bytes.size()) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 2);
  out.append(bytes.substr(0, i));
  while (i < bytes.size()) {
    // bytes[i] starts a maximal invalid subpart.
    const auto d = decode_utf8_at(bytes, i);
    append_utf8(out, replacement_character);
    i += d.length;
    const std::size_t valid_end = first_invalid(bytes, i);
    out.append(bytes.substr(i, valid_end - i));
    i = valid_end;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = replacement_character;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_char_boundary(std::string_view bytes, std::size_t index) {
  if (index == 0 || index == bytes.size()) return true;
  if (index > bytes.size()) return false;
  return (static_cast<unsigned char>(bytes[index]) & 0xC0) != 0x80;
}

std::size_t floor_char_boundary(std::string_view bytes, std::size_t index) {
  if (index >= bytes.size()) return bytes.size();
  while (index > 0 && !is_char_boundary(bytes, index)) --index;
  return index;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto d = decode_utf8_at(text, begin);
    if (!d.valid || !is_white_space(d.code_point)) break;
    begin += d.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = std::max(floor_char_boundary(text, end - 1), begin);
    const auto d = decode_utf8_at(text, start);
    if (!d.valid || start + d.length != end || !is_white_space(d.code_point)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace corvanelle::runtime
