// The contract between the executable and the library that holds the desktop application (GTK, WebKitGTK
// and every application module). The executable loads the library only in application mode, so the
// document-text worker maps only what it uses.
#pragma once

// File name of the library; the executable's run path says where it lies (its own folder in the build
// tree, ../lib/corvanelle after an install).
inline constexpr const char* corvanelle_gui_library = "libcorvanelle-gui.so";

// Name of the library's entry.
inline constexpr const char* corvanelle_gui_entry = "corvanelle_gui_main";

// Builds and runs the desktop application with the process's arguments; never returns (a failed
// start-up ends the process).
extern "C" int corvanelle_gui_main(int argc, char** argv);
