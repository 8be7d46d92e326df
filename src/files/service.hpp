// Helpers of the module's service calls.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "files/files.hpp"
#include "net/http.hpp"

namespace corvanelle::files::detail {

// The api upstream and a bearer token, or NotInitialized.
boost::asio::awaitable<std::expected<gateway::ServiceTarget, GatewayError>> signed_in_api(const GatewayState& state);

// Receives each piece of a 2xx body; an error text ends the download.
using ChunkSink = std::function<std::expected<void, GatewayError>(std::string_view piece)>;

// Told the announced length of a 2xx body before its first piece.
using SizeHint = std::function<void(std::uint64_t length)>;

// GET {api}{path} with the bearer token; each piece of a 2xx body goes to `sink` as it arrives.
boost::asio::awaitable<std::expected<void, GatewayError>> download_into(const GatewayState& state, std::string path,
                                                                        const ChunkSink& sink,
                                                                        const SizeHint& size_hint = nullptr);

}  // namespace corvanelle::files::detail
