// Creating the application's own folders (the data folder, its logs) private to the user.
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

namespace corvanelle::runtime {

// Creates `dir` and every missing folder above it, each private to the user (0700, whatever the umask), as
// the XDG base-directory convention asks for the folders it makes; a folder that exists keeps its mode.
// Whether `dir` itself was created, or the system's error (a folder made before it stays).
[[nodiscard]] std::expected<bool, std::error_code> create_private_dirs(const std::filesystem::path& dir);

}  // namespace corvanelle::runtime
