// Command wrappers of the Claude platform sign-in.
#include "app/args.hpp"
#include "app/handlers.hpp"
#include "claude_auth/claude_auth.hpp"

namespace corvanelle::app {
namespace {

namespace asio = boost::asio;

asio::awaitable<fw::CommandResult> claude_auth_begin(AppState&, fw::Invocation&) {
  auto url = co_await claude_auth::claude_auth_begin();
  if (!url) co_return fw::fail(url.error());
  co_return fw::ok(std::move(*url));
}

asio::awaitable<fw::CommandResult> claude_auth_complete(AppState&, fw::Invocation& inv) {
  auto code = arg<std::string>(inv, "code");
  if (!code) co_return fw::fail(code.error());
  auto tokens = co_await claude_auth::claude_auth_complete(std::move(*code));
  if (!tokens) co_return fw::fail(tokens.error());
  co_return fw::ok(nlohmann::json::parse(claude_auth::to_json(*tokens).dump()));
}

}  // namespace

void register_claude_commands(HandlerTable& t) {
  set_handler(t, "claude_auth_begin", &claude_auth_begin);
  set_handler(t, "claude_auth_complete", &claude_auth_complete);
}

}  // namespace corvanelle::app
