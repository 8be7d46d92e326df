/*
 * Checks a link and then hands it to a launcher on the blocking pool. open_external_url runs
 * check_external_url first, in the caller's coroutine, and only a URL that passes reaches the
 * task. The task owns its own copies of the URL and the launcher, so the launched text is exactly
 * the one that was checked.
 */
#include <exception>

#include <fmt/format.h>

#include "external/external.hpp"
#include "runtime/runtime.hpp"
#include "url/url.hpp"

namespace corvanelle::external {

std::expected<void, std::string> check_external_url(std::string_view url) {
  // A parser drops leading and trailing white space and line breaks inside; the launched text would still
  // carry them, so they are refused here.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f)
      return std::unexpected(std::string("not a valid URL: white space or a control character in the URL"));
  auto parsed = url::parse(url);
  if (!parsed) return std::unexpected(fmt::format("not a valid URL: {}", parsed.error()));
  // Each of these four names is compared with the parsed scheme; any other scheme, such as `file`,
  // falls through to the refusal below.
  for (std::string_view allowed : {"http", "https", "mailto", "tel"})
    if (parsed->scheme == allowed) return {};
  return std::unexpected(fmt::format("refusing to open a `{}:` link", parsed->scheme));
}

boost::asio::awaitable<std::expected<void, std::string>> open_external_url(std::string url, Launcher launch) {
  if (auto checked = check_external_url(url); !checked) co_return checked;
  // A missing launcher becomes an error value instead of a call on an empty function.
  auto task = [url = std::move(url), launch = std::move(launch)]() -> std::expected<void, std::string> {
    if (!launch) return std::unexpected(std::string("no system opener in this build"));
    return launch(url);
  };
  try {
    co_return co_await runtime::run_blocking(std::move(task));
  } catch (const std::exception& e) {
    co_return std::unexpected(fmt::format("opener task failed: {}", e.what()));
  }
}

}  // namespace corvanelle::external
