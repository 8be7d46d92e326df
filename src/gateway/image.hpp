// Images from the service's storage hosts, returned to the page as data URLs.
#pragma once

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "gateway/error.hpp"
#include "gateway/state.hpp"
#include "net/http.hpp"
#include "url/url.hpp"

namespace corvanelle::gateway {

inline constexpr std::uint64_t image_size_limit = 8'388'608;

// https on one of the storage hosts (port, path and query not examined).
bool is_allowed_blob_url(const url::Url& u);

// At most three redirects, each to an allowed storage URL; another target stops at the redirect reply.
net::RedirectAction blob_redirect_policy(const net::RedirectAttempt& attempt);

// "data:<content type>;base64,<bytes>".
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, GatewayError>> fetch_image(
    const GatewayState& state, std::string url_text);

}  // namespace corvanelle::gateway
