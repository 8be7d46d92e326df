// Each area registers the command handlers it owns.
#pragma once

#include "app/dispatcher.hpp"

namespace corvanelle::app {

void register_shell_commands(HandlerTable& table);
void register_stream_commands(HandlerTable& table);
void register_gateway_commands(HandlerTable& table);
void register_masking_commands(HandlerTable& table);

}  // namespace corvanelle::app
