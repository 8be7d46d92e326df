#include "fw/gtk/backend.hpp"

namespace corvanelle::fw::gtk {

CommandResult updater_check(const UpdaterSettings&) { return fail("checking for updates is not available in this build"); }

}  // namespace corvanelle::fw::gtk
