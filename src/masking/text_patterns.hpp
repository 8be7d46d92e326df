// Recognisers of Turkish personal data found by shape and by the words around it: phone numbers,
// e-mail addresses, case numbers, court and office names, street addresses and dates of birth.
#pragma once

#include <array>
#include <memory>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "masking/kinds.hpp"

namespace corvanelle::masking {

inline constexpr std::array<std::string_view, 20> kStreetTypes{
    "caddesi", "caddesinde", "cadde",    "cad",     "sokağı", "sokakta", "sokak",  "sok",       "sk",   "bulvarı",
    "bulvar",  "bulv",       "mahallesi", "mahalle", "mah",    "meydanı", "sitesi", "apartmanı", "yolu", "küme evleri"};

// The compiled patterns. Where a pattern has a value group, it is group 1.
struct TextPatterns {
  std::unique_ptr<const re2::RE2> phone;           // group 1: the number
  std::unique_ptr<const re2::RE2> email;           // whole match
  std::unique_ptr<const re2::RE2> case_cued;       // group 1
  std::unique_ptr<const re2::RE2> case_suffixed;   // group 1
  std::unique_ptr<const re2::RE2> case_bare;       // group 1 (between word-boundary guards)
  std::unique_ptr<const re2::RE2> court_suffix;    // whole match
  std::unique_ptr<const re2::RE2> address;         // group 1 up to the street word, group 2 the rest
  std::unique_ptr<const re2::RE2> dob_cued;        // group 1
  std::unique_ptr<const re2::RE2> dob_suffix;      // group 1
};
// Built once per process on first use; read-only afterwards.
const TextPatterns& text_patterns();

// Steps of the pipeline from phone numbers to dates of birth, in order.
void detect_text_patterns(std::string_view text, std::vector<Detection>& out, Findings findings = Findings::All);

}  // namespace corvanelle::masking
