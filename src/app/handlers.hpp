// Each area registers the command handlers it owns.
#pragma once

#include "app/dispatcher.hpp"
#include "files/files.hpp"

namespace corvanelle::app {

void register_shell_commands(HandlerTable& table);
void register_stream_commands(HandlerTable& table);
void register_gateway_commands(HandlerTable& table);
void register_files_commands(HandlerTable& table);

// The save panel of the save commands. The desktop start-up installs the platform's panel; until one is
// installed every save answers as cancelled.
void set_save_dialog(files::SaveDialog dialog);
void register_claude_commands(HandlerTable& table);
void register_window_commands(HandlerTable& table);
void register_masking_commands(HandlerTable& table);

}  // namespace corvanelle::app
