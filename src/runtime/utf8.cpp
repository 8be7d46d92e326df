/*
 * Validates, decodes, re-encodes and trims UTF-8 byte strings. lead_of gives each lead byte its
 * sequence length and the allowed range of its second byte, and decode_utf8_at walks one character
 * with it. is_valid_utf8, utf8_lossy, trimming and splitting all step through text by its results.
 * The scanning loops skip ASCII bytes without decoding them, and only valid sequences ever count
 * as white space.
 */
#include "runtime/utf8.hpp"

namespace corvanelle::runtime {

namespace {

// Allowed range of the second byte for a lead byte; later bytes are always 80..BF.
struct Lead {
  int length;  // 0: not a lead byte
  unsigned char low;
  unsigned char high;
};

// Narrowing the second byte's range is what rejects overlong forms, surrogates and values above
// U+10FFFF, so decode_utf8_at never checks the finished code point; E0 80 80 fails at the second
// byte with length 1.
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
  // Keeps the payload bits of the lead byte: for length 3 the mask is 0xFF >> 4 = 0x0F, so lead E2
  // contributes 2.
  char32_t cp = b0 & (0xFF >> (lead.length + 1));
  for (int i = 1; i < lead.length; ++i) {
    // A sequence cut short by the end reports the bytes seen so far as its maximal subpart: E2 82
    // at the end gives length 2.
    if (offset + i >= bytes.size()) return {replacement_character, static_cast<std::size_t>(i), false};
    const auto b = static_cast<unsigned char>(bytes[offset + i]);
    const unsigned char low = i == 1 ? lead.low : 0x80;
    const unsigned char high = i == 1 ? lead.high : 0xBF;
    // The bad byte is not counted in the length, so the caller decodes it again as a possible
    // lead: E2 41 gives length 1, then 'A'.
    if (b < low || b > high) return {replacement_character, static_cast<std::size_t>(i), false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, static_cast<std::size_t>(lead.length), true};
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const auto d = decode_utf8_at(bytes, i);
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t run = 0;  // start of the current valid stretch
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const auto d = decode_utf8_at(bytes, i);
    if (d.valid) {
      i += d.length;
      continue;
    }
    // Valid stretches are copied in one append each; d.length is at least 1 here because i < size,
    // so the loop always advances.
    out.append(bytes.substr(run, i - run));
    append_utf8(out, replacement_character);
    i += d.length;
    run = i;
  }
  out.append(bytes.substr(run));
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  // Replacing before encoding means the branches below never produce a sequence that lead_of would
  // reject.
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
  // Steps back over continuation bytes only; index 0 is always a boundary, so the loop stops there
  // at worst.
  if (index >= bytes.size()) return bytes.size();
  while (index > 0 && !is_char_boundary(bytes, index)) --index;
  return index;
}

namespace {
// The white-space character at `i`, as its length in bytes; 0 when there is none.
std::size_t white_space_at(std::string_view text, std::size_t i) {
  const auto d = decode_utf8_at(text, i);
  // An invalid sequence is not white space, so trimming and splitting keep it.
  return d.valid && is_unicode_white_space(d.code_point) ? d.length : 0;
}
}  // namespace

std::string_view trim_unicode_white_space(std::string_view text) {
  // Most texts start and end with plain ASCII: strip ASCII space, and stop there when both ends are
  // printable ASCII.
  const auto ascii_space = [](char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); };
  const auto plain_ascii = [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b > 0x20 && b < 0x80;
  };
  while (!text.empty() && ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && ascii_space(text.back())) text.remove_suffix(1);
  if (text.empty() || (plain_ascii(text.front()) && plain_ascii(text.back()))) return text;
  // At least one end is non-ASCII or a control byte here, so both ends are decoded character by
  // character.
  std::size_t start = 0;
  while (start < text.size()) {
    const auto n = white_space_at(text, start);
    if (n == 0) break;
    start += n;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Steps back to the start of the last character; falling below start means the rest was
    // consumed as leading white space.
    const std::size_t last = floor_char_boundary(text, end - 1);
    if (last < start) break;
    const auto d = decode_utf8_at(text, last);
    // The length check stops at a stray tail: E3 80 80 (U+3000) followed by a lone 80 steps back
    // to E3, decodes three bytes, misses end by one, and nothing is trimmed.
    if (!d.valid || last + d.length != end || !is_unicode_white_space(d.code_point)) break;
    end = last;
  }
  return text.substr(start, end - start);
}

std::vector<std::string> split_unicode_white_space(std::string_view text) {
  std::vector<std::string> out;
  std::string piece;
  for (std::size_t i = 0; i < text.size();) {
    if (const auto n = white_space_at(text, i); n != 0) {
      if (!piece.empty()) out.push_back(std::move(piece));
      piece.clear();
      i += n;
      continue;
    }
    // Non-white-space, invalid bytes included, is copied unchanged by the decoder's step, which is
    // at least 1 here.
    const auto step = decode_utf8_at(text, i).length;
    piece.append(text.substr(i, step));
    i += step;
  }
  if (!piece.empty()) out.push_back(std::move(piece));
  return out;
}

}  // namespace corvanelle::runtime
