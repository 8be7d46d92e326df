// Building blocks of the recogniser patterns. The engine's \w \d \s \b are ASCII-only, so patterns
// that mean Unicode spell those classes out: a Unicode word character is the class below, and a
// Unicode word boundary at the edge of a value becomes a consumed guard ("a non-word character or
// the edge of the text") with the value held in a capture group.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <re2/re2.h>

namespace corvanelle::masking {

// "[...]" / "[^...]": a Unicode word character (Alphabetic, marks, decimal digits, connector
// punctuation, Join_Control) and its complement.
const std::string& word_class();
const std::string& non_word_class();
// The items of word_class() without the brackets, to combine with other items ("[" + items + ".]").
const std::string& word_class_items();
// "(?:^|[^\w])" and "(?:$|[^\w])" with the Unicode word class.
const std::string& lead_guard();
const std::string& trail_guard();

// Spaces or tabs, or one line break with optional spaces or tabs around it.
inline constexpr std::string_view kLineGap = "(?:[ \\t]+|[ \\t]*\\r?\\n[ \\t]*)";

// A Turkish word spelt to match in any letter case: "esas" → "[Ee][Ss][Aa][Ss]", "d.t." →
// "[Dd]\.[Tt]\.", "İşçi" → "[İi][Şş][Çç][İi]".
std::string case_insensitive_word(std::string_view word);

// Escapes one character (UTF-8) as a literal for the engine; a space stays a space.
std::string escape_literal(std::string_view ch);

// Compiles a constant pattern (UTF-8, leftmost-first, 64 MiB of engine memory). A pattern that does
// not compile is a programming error: the process stops.
std::unique_ptr<const re2::RE2> compile_pattern(const std::string& pattern);

}  // namespace corvanelle::masking
