/*
 * Forwards an update check to the settings' check function, or fails when none is set.
 */
#include "fw/gtk/backend.hpp"

namespace corvanelle::fw::gtk {

CommandResult updater_check(const UpdaterSettings& settings) {
  if (!settings.check) return fail("checking for updates is not available in this build");
  return settings.check(settings);
}

}  // namespace corvanelle::fw::gtk
