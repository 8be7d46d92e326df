// The text syntax of HTTP requests and URLs that several modules check or write: ASCII case, tokens, header
// values, header lists, media types, content lengths and percent-encoding. No dependencies; every module may
// use it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanelle::http_syntax {

// ---- ASCII case -----------------------------------------------------------------------------------------

// A-Z become a-z; every other byte (UTF-8 included) stays as it is, whatever the process's locale.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view text);
// Equal once both are ASCII lower-cased: how header names, schemes and host names compare.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// ---- tokens and header fields ---------------------------------------------------------------------------

// A token character: letters, digits and !#$%&'*+-.^_`|~.
bool is_tchar(char c);
// An HTTP token (a method or a header name): one or more token characters.
bool is_token(std::string_view text);
// A header value as it may be sent: no control byte other than tab (so no CR, LF or NUL) and no DEL; bytes
// 0x80 and above pass.
bool is_header_value(std::string_view value);
// Only tab and the visible ASCII bytes 0x20-0x7E.
bool is_visible_ascii(std::string_view value);

// Header fields as name and value, in order, repeated names kept: what a request or a reply carries, what a
// relayed frame holds and what a stored server adds to its requests. Names are kept as written.
using HeaderPairs = std::vector<std::pair<std::string, std::string>>;
// type "/" subtype *( OWS ";" OWS name "=" ( token / quoted-string ) ), as a Content-Type value is written.
bool is_media_type(std::string_view text);
// A Content-Length value: decimal digits only, at most 19 of them.
std::optional<std::uint64_t> parse_content_length(std::string_view text);

// ---- percent-encoding -----------------------------------------------------------------------------------

// The value of a hexadecimal digit (either case), or -1.
int hex_digit_value(char c);
// Appends "%" and the byte as two upper-case hexadecimal digits.
void append_percent_encoded(std::string& out, unsigned char byte);
// Letters, digits and "-", ".", "_", "~" (the unreserved characters of URIs).
bool is_unreserved(unsigned char c);
// Every byte except the unreserved ones becomes %XX (upper case): the form of an identifier placed in one
// path segment or one query value.
std::string percent_encode_component(std::string_view text);
// Each "%" followed by two hexadecimal digits becomes that byte; every other byte, including a "%" that is
// not followed by two hexadecimal digits, stays as it is. "+" stays "+".
std::string percent_decode(std::string_view text);
// The same, but a "%" not followed by two hexadecimal digits makes the whole text invalid.
std::optional<std::string> percent_decode_strict(std::string_view text);

}  // namespace corvanelle::http_syntax
