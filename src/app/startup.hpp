// Start-up of the application.
#pragma once

#include "app/state.hpp"

namespace corvanelle::app {

// Builds and runs the desktop application; never returns (a failed start-up ends the process).
[[noreturn]] void run(int argc, char** argv);

}  // namespace corvanelle::app
