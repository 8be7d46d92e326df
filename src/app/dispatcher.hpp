// Routes each allowed call of the front end to the command that owns it.
#pragma once

#include "app/command_table.hpp"
#include "app/state.hpp"
#include "fw/invocation.hpp"
#include "fw/router.hpp"

namespace corvanelle::app {

// Takes over `inv` when it names an application command: runs it inline or starts its task, and returns
// true; the call is answered exactly once, also when the command throws ("the command failed unexpectedly:
// {}"). Returns false, leaving the call unanswered, for any other name.
bool invoke_handler(AppState& state, fw::Invocation&& inv);

// How a host routes the pages' calls to this application: the permission table, the framework's plugins as
// start-up adds them, the updater and the commands. The desktop application and the headless host both
// route with it, so they differ only in their host.
fw::RouterConfig router_config(AppState& state);

}  // namespace corvanelle::app
