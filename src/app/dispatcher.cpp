/*
 * Routes framework invocations to the command table so that each matched call is answered once.
 * invoke_handler finds the command by name; inline commands run and respond within the call, and
 * task commands are spawned on the runtime as run_task coroutines that respond when they finish.
 * Exceptions on either path become an unexpected-failure result. router_config packs the
 * permission checks, the plugin set, the product name and version, the updater check and this
 * dispatcher into one router configuration.
 */
#include "app/dispatcher.hpp"

#include <exception>

#include <fmt/format.h>

#include "config/app_config.hpp"
#include "runtime/runtime.hpp"
#include "updater/updater.hpp"

namespace corvanelle::app {
namespace {

fw::CommandResult failed_unexpectedly(std::exception_ptr error) {
  try {
    // Rethrowing recovers the exception's type: std::exception types keep their what() text, and
    // anything else gets a fixed message.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return fw::fail(fw::unexpected_failure(e.what()));
  } catch (...) {
    return fw::fail(fw::unexpected_failure("unknown exception"));
  }
}

boost::asio::awaitable<void> run_task(AppState& state, TaskHandler run, fw::Invocation call) {
  // The resolver is kept apart from call before the handler runs, so the answer does not depend on
  // what the handler leaves in call.
  auto resolver = call.resolver;
  fw::CommandResult result = fw::fail(fw::unexpected_failure("no answer"));
  try {
    result = co_await run(state, call);
  } catch (...) {
    result = failed_unexpectedly(std::current_exception());
  }
  resolver->respond(std::move(result));
}

}  // namespace

bool invoke_handler(AppState& state, fw::Invocation&& inv) {
  const auto i = match_command(inv.command);
  if (!i) return false;
  const Command& command = commands[*i];
  if (command.mode == Mode::inline_call) {
    auto resolver = inv.resolver;
    fw::CommandResult result = fw::fail(fw::unexpected_failure("no answer"));
    try {
      result = command.run_inline(state, inv);
    } catch (...) {
      // The worker thread lives on for the next call.
      result = failed_unexpectedly(std::current_exception());
    }
    resolver->respond(std::move(result));
    return true;
  }
  // inv moves into the coroutine frame, so the invocation outlives this function and the task
  // answers on its own.
  runtime::spawn(run_task(state, command.run_task, std::move(inv)));
  return true;
}

fw::RouterConfig router_config(AppState& state) {
  fw::RouterConfig routing;
  routing.allowed = [](std::string_view command, std::string_view window) { return command_allowed(command, window); };
  routing.known = [](std::string_view command) { return command_known(command); };
  // The plugins that start-up adds: process, key-value store, opener, notifications, deep links, dialogs and
  // the updater (check and notify only).
  routing.plugins = {.process = true,
                    .store = true,
                    .opener = true,
                    .notification = true,
                    .deep_link = true,
                    .dialog = true,
                    .updater = true};
  routing.app_name = std::string(config::product_name);
  routing.version = std::string(config::version);
  // Runs the blocking check. A JSON object result triggers a notification naming its version
  // member, which is empty when missing, and the result is returned unchanged either way.
  routing.updater_check = [&state]() -> fw::CommandResult {
    auto result = updater::check_for_update_blocking(config::updater_endpoint(), config::updater_pubkey, config::version);
    if (result)
      if (const auto* found = std::get_if<nlohmann::json>(&*result); found && found->is_object())
        state.host.notify(config::product_name, fmt::format("Version {} is available", found->value("version", std::string())));
    return result;
  };
  // This lambda and the updater check capture state by reference, so the AppState must outlive the
  // returned configuration.
  routing.application = [&state](fw::Invocation&& inv) { return invoke_handler(state, std::move(inv)); };
  return routing;
}

}  // namespace corvanelle::app
