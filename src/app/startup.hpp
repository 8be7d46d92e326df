// Start-up of the application and of the headless test host.
#pragma once

#include <string>
#include <vector>

#include "app/state.hpp"

namespace corvanelle::app {

// The document-text worker's exit status.
int run_worker();

// Builds and runs the desktop application; never returns (a failed start-up ends the process).
[[noreturn]] void run(int argc, char** argv);

// Settings that only the headless test host can give.
struct TestSeams {
  std::string data_dir;
  std::string ca_file;
  std::vector<std::string> resolve;  // HOST:PORT:ADDR
};

// Creates the shared state objects in their start-up order, without any window, and returns them.
AppState& start_headless(const TestSeams& seams);

}  // namespace corvanelle::app
