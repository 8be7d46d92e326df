// The one symbol the desktop application's library exports: the executable calls it in application mode.
#include "gui_entry.hpp"

#include "app/startup.hpp"

extern "C" __attribute__((visibility("default"))) int corvanelle_gui_main(int argc, char** argv) {
  corvanelle::app::run(argc, argv);
}
