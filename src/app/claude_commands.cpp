// Command wrappers of the Claude platform sign-in.
#include "app/args.hpp"
#include "app/handlers.hpp"
#include "claude_auth/claude_auth.hpp"

namespace corvanelle::app::handlers {
namespace {
// Sign-in seams rebuilt from the state on each call: the host's URI opener as the launcher and the
// app's HTTP seams.
claude_auth::ClaudeAuthSeams seams_of(const AppState& st) {
  claude_auth::ClaudeAuthSeams seams;
  seams.launcher = st.host.open_uri;
  seams.http = st.http_seams;
  return seams;
}
}  // namespace

Task claude_auth_begin(AppState& st, fw::Invocation&) {
  const auto seams = seams_of(st);
  co_return to_result(co_await claude_auth::claude_auth_begin(st.claude_sign_ins, seams));
}

Task claude_auth_complete(AppState& st, fw::Invocation& inv) {
  auto args = read_args<std::string>(inv, "code");
  // A missing or malformed "code" answers with read_args's invalid-args text before any sign-in
  // work starts.
  if (!args) co_return fw::fail(args.error());
  const auto seams = seams_of(st);
  auto& [code] = *args;
  // Passes the same st.claude_sign_ins that claude_auth_begin gives its call, with the code moved
  // in.
  auto tokens = co_await claude_auth::claude_auth_complete(st.claude_sign_ins, std::move(code), seams);
  if (!tokens) co_return fw::fail(tokens.error());
  // {"access_token","refresh_token","expires_at","scopes"}, in that order.
  co_return fw::ok_ordered(claude_auth::to_json(*tokens));
}

}  // namespace corvanelle::app::handlers
