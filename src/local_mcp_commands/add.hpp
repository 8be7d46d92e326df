// Adding a server: the user's input checked step by step (the first failing step answers its message and
// nothing is stored), a new id, one probe that learns the transport, name, version and tools or finds that
// the server wants a sign-in or cannot be reached, then the new record stored and announced. Only invalid
// input is refused: a server that does not answer is stored all the same, with the status that says why.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http_syntax/http_syntax.hpp"
#include "json/write.hpp"
#include "local_mcp/store.hpp"
#include "mcp/probe.hpp"

namespace corvanelle::local_mcp_commands {

namespace asio = boost::asio;

inline constexpr std::size_t max_name_chars = 80;
inline constexpr std::size_t max_custom_headers = 32;

// What the front end sends.
struct AddServerInput {
  std::string name;
  std::string url;
  std::optional<std::string> static_token;  // a pasted access token, sent as a bearer token
  std::optional<std::string> transport;     // "auto" (also when absent), "streamable_http" or "sse"
  http_syntax::HeaderPairs headers;         // custom request headers, name → value
};

// The name without white space at its ends: "give the server a name", "keep the name under 80 characters"
// (80 characters, counted as Unicode scalar values, are accepted).
[[nodiscard]] std::expected<std::string, std::string> check_server_name(std::string_view name);

// The URL as it will be probed and stored: the parser's serialization of the trimmed text (scheme and host
// lower-cased, a default port dropped, an empty path written "/"). Refused: what does not parse ("that is not
// a valid URL: {reason}"), another scheme than http or https, no host, and a user name or password (which
// would be stored, shown and logged with the URL).
[[nodiscard]] std::expected<std::string, std::string> check_server_url(std::string_view url);

// The trimmed token, none when it is absent or blank. A token that cannot be sent in a header (a line break,
// NUL or another control byte) is refused; the message never carries the token.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> check_static_token(
    const std::optional<std::string>& token);

// "auto", "streamable_http" / "streamable-http" / "http", "sse", after trimming and lower-casing ASCII; an
// absent or empty text is "auto". Anything else: "unknown transport `{text}` (use auto, streamable_http or sse)".
[[nodiscard]] std::expected<mcp::TransportChoice, std::string> parse_transport_choice(
    const std::optional<std::string>& text);

// The pairs sorted by name, then value (bytes); each name trimmed, a blank one dropped; then every name must
// be an HTTP token, every value a valid header value (not trimmed) and no name reserved; at most 32 kept.
[[nodiscard]] std::expected<http_syntax::HeaderPairs, std::string> check_custom_headers(http_syntax::HeaderPairs headers);

// What an answering probe tells of a server, taken into its record (after adding it, and after a sign-in):
// the external account id, the account label (the name the user gave the server), the server's own name and
// version, and its tools. The status and the transport are the caller's.
void take_probed_identity(local_mcp::ServerRecord& record, const std::optional<std::string>& token,
                          mcp::ProbeReport& report);

// "lm_" and the 32 lower-case hexadecimal digits of a new random version-4 UUID.
std::string new_server_id();

// The command. Its answer is the new server's summary as JSON text; its failure why the store could not be
// loaded (before anything else, and then nothing is probed or kept), one of the messages above, "a server
// named "{name}" already exists — pick another name", or why the new server could not be saved. `probe` sets
// the probe's deadline and limits (their defaults otherwise).
[[nodiscard]] asio::awaitable<std::expected<json::Text, std::string>> local_mcp_add(local_mcp::LocalMcpState& state,
                                                                                  AddServerInput input);
[[nodiscard]] asio::awaitable<std::expected<json::Text, std::string>> local_mcp_add(local_mcp::LocalMcpState& state,
                                                                                  AddServerInput input,
                                                                                  const mcp::ProbeOptions& probe);

}  // namespace corvanelle::local_mcp_commands
