#include "app/dispatcher.hpp"

#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

#include "app/handlers.hpp"
#include "runtime/runtime.hpp"

namespace corvanelle::app {
namespace {

std::size_t index_of(std::string_view name) {
  const auto i = match_command(name);
  if (!i) throw std::logic_error(fmt::format("no command named {}", name));
  return *i;
}

const HandlerTable& handlers() {
  static const HandlerTable table = [] {
    HandlerTable t{};
    register_shell_commands(t);
    register_stream_commands(t);
    register_gateway_commands(t);
    register_files_commands(t);
    register_claude_commands(t);
    register_window_commands(t);
    register_masking_commands(t);
    return t;
  }();
  return table;
}

fw::CommandResult not_available(std::string_view name) {
  return fw::fail(fmt::format("{} is not available in this build", name));
}

}  // namespace

void set_handler(HandlerTable& table, std::string_view name, InlineHandler h) {
  const auto i = index_of(name);
  if (commands[i].mode != Mode::inline_call) throw std::logic_error(fmt::format("{} is a task command", name));
  table[i].run_inline = h;
}

void set_handler(HandlerTable& table, std::string_view name, TaskHandler h) {
  const auto i = index_of(name);
  if (commands[i].mode != Mode::task) throw std::logic_error(fmt::format("{} is an inline command", name));
  table[i].run_task = h;
}

std::string not_found_message(std::string_view name) { return fmt::format("Command {} not found", name); }

bool invoke_handler(AppState& state, fw::Invocation&& inv) {
  const auto i = match_command(inv.command);
  if (!i) return false;
  const Handler& h = handlers()[*i];
  if (commands[*i].mode == Mode::inline_call) {
    auto resolver = inv.resolver;
    resolver->respond(h.run_inline ? h.run_inline(state, inv) : not_available(commands[*i].name));
    return true;
  }
  if (h.run_task == nullptr) {
    inv.resolver->respond(not_available(commands[*i].name));
    return true;
  }
  runtime::spawn([](AppState& st, TaskHandler run, fw::Invocation call) -> boost::asio::awaitable<void> {
    auto resolver = call.resolver;
    fw::CommandResult result = fw::fail("the command failed unexpectedly");
    try {
      result = co_await run(st, call);
    } catch (const std::exception& e) {
      result = fw::fail(fmt::format("the command failed unexpectedly: {}", e.what()));
    }
    resolver->respond(std::move(result));
  }(state, h.run_task, std::move(inv)));
  return true;
}

}  // namespace corvanelle::app
