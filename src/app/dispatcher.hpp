// Routes each allowed call of the front end to the command that owns it.
#pragma once

#include <array>

#include <boost/asio/awaitable.hpp>

#include "app/command_table.hpp"
#include "app/state.hpp"
#include "fw/invocation.hpp"

namespace corvanelle::app {

using InlineHandler = fw::CommandResult (*)(AppState&, const fw::Invocation&);
using TaskHandler = boost::asio::awaitable<fw::CommandResult> (*)(AppState&, fw::Invocation&);

struct Handler {
  InlineHandler run_inline = nullptr;
  TaskHandler run_task = nullptr;
};

// One handler per entry of `commands`; areas fill in their own.
using HandlerTable = std::array<Handler, commands.size()>;

// Sets the handler of `name`; the mode must match the command table's.
void set_handler(HandlerTable& table, std::string_view name, InlineHandler h);
void set_handler(HandlerTable& table, std::string_view name, TaskHandler h);

// Takes over `inv` when it names an application command: runs it inline or starts its task, and returns
// true; the call is answered exactly once. Returns false, leaving the call unanswered, for any other name.
bool invoke_handler(AppState& state, fw::Invocation&& inv);

// The text the framework answers for a name that is not an application command.
std::string not_found_message(std::string_view name);

}  // namespace corvanelle::app
