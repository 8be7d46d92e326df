// Two pure rules that the server commands and the relayed-request bridge share: which request header names
// belong to the transport or to the service (a server's custom headers may not set them, a relayed request
// may not pass them on), and the one form URL paths are compared in.
#pragma once

#include <string>
#include <string_view>

namespace corvanelle::local_mcp {

// True for "te", "host", "upgrade", "trailer", "connection", "keep-alive", "authorization", "content-length",
// "transfer-encoding", "proxy-authorization" and for names starting "cf-", "x-internal-", "x-forwarded-" or
// "x-corvanelle-", compared after lower-casing ASCII letters. Whether a name is a valid field name is
// checked where a request is built.
bool is_reserved_header(std::string_view name);

// "/" followed by the path's segments other than "", "." and "..", joined by "/". A ".." is dropped on
// its own and never removes the segment before it.
std::string normalize_url_path(std::string_view path);

}  // namespace corvanelle::local_mcp
