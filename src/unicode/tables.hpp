// The generated Unicode tables (tables.cpp, written by tools/unicode_gen from Debian's unicode-data).
// Read them through unicode.hpp; this header is the generator's contract.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvanelle::unicode::tables {

// Inclusive code-point ranges, sorted and disjoint.
struct CodeRange {
  char32_t first;
  char32_t last;
};
// One character's mapping to one character, sorted by `from`.
struct CaseMapping {
  char32_t from;
  char32_t to;
};
// One character's mapping to `length` characters (2 or 3), sorted by `from`.
struct FullMapping {
  char32_t from;
  char32_t to[3];
  std::uint8_t length;
};

inline constexpr char32_t kFlatLimit = 0x800;
enum Flag : std::uint8_t {
  kAlphabeticFlag = 1,
  kNumericFlag = 2,
  kWordFlag = 8,
  kUppercaseLetterFlag = 16,
};

extern const CodeRange kAlphabetic[];
extern const std::size_t kAlphabetic_size;
extern const CodeRange kNumeric[];  // general categories Nd, Nl, No
extern const std::size_t kNumeric_size;
extern const CodeRange kWord[];  // Alphabetic, M*, Nd, Pc, Join_Control
extern const std::size_t kWord_size;
extern const CodeRange kUppercaseLetter[];  // general category Lu
extern const std::size_t kUppercaseLetter_size;
extern const CaseMapping kLowercase[];  // simple lower-case mapping
extern const std::size_t kLowercase_size;
extern const FullMapping kLowercaseFull[];  // unconditional full lower-case mappings of several characters
extern const std::size_t kLowercaseFull_size;
extern const CaseMapping kUppercaseFirst[];  // first character of the full upper-case mapping
extern const std::size_t kUppercaseFirst_size;
extern const std::uint8_t kFlatFlags[kFlatLimit];  // below kFlatLimit: Flag bits by code point
extern const char16_t kFlatLower[kFlatLimit];      // below kFlatLimit: simple lower-case mapping by code point
extern const char kWordClassExtra[];

}  // namespace corvanelle::unicode::tables
