/*
 * Turns Windows-1254 bytes into UTF-8, one byte at a time. ASCII stays as it is, 0x80..0x9F go
 * through a table, six fixed positions give Turkish letters, and every other byte gives the code
 * point with its own number. utf8_or_windows_1254 uses this decoding only when the whole input is
 * not valid UTF-8.
 */
#include "pdf/text.hpp"

#include <array>
#include <cstdint>

namespace corvanelle::pdf {
namespace {

// 0x80..0x9F; 0xA0..0xFF equal Latin-1 except the six Turkish letters patched below.
constexpr std::array<char16_t, 32> kHigh80 = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x008E, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x009E, 0x0178,
};

// For example, 0x80 reads kHigh80[0], 0xC7 is in no case and returns 0xC7, and 0xFD returns
// 0x0131.
char32_t windows_1254_char(unsigned char b) {
  if (b < 0x80) return b;
  if (b < 0xA0) return kHigh80[b - 0x80];
  switch (b) {
    case 0xD0: return 0x011E;
    case 0xDD: return 0x0130;
    case 0xDE: return 0x015E;
    case 0xF0: return 0x011F;
    case 0xFD: return 0x0131;
    case 0xFE: return 0x015F;
    default: return b;
  }
}

}  // namespace


void decode_windows_1254(std::string_view bytes, std::string& out) {
  // Bytes of 0x80 and above take two or three UTF-8 bytes, so an extra quarter is reserved as a
  // rough margin.
  out.reserve(out.size() + bytes.size() + bytes.size() / 4);
  for (const char c : bytes) append_utf8(out, windows_1254_char(static_cast<unsigned char>(c)));
}


std::string utf8_or_windows_1254(std::string_view bytes) {
  // The choice covers the whole input: one invalid byte sends every byte, including valid
  // multibyte sequences, through Windows-1254.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  decode_windows_1254(bytes, out);
  return out;
}


}  // namespace corvanelle::pdf
