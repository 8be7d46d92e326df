// The window-side effects that the window and artifact commands need. The desktop application installs the
// real ones at start-up; without a GUI (the headless host) presenting and hiding do nothing and opening a
// link fails with a message.
#pragma once

#include <functional>

#include "external/external.hpp"

namespace corvanelle::app {

struct WindowHooks {
  std::function<void()> present_main_window;  // brings the main window forward
  std::function<void()> hide_menubar_window;  // records the instant and hides the menu-bar window
  external::Launcher launch;                  // hands a validated URI to the system
};

// Installs the hooks; call before the first command can run.
void set_window_hooks(WindowHooks hooks);

}  // namespace corvanelle::app
