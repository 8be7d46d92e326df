// The logging facility: standard output plus "Corvanelle.log" and "corvanelle.log" (2,000,000 bytes each,
// rotated) in the "logs" folder of the data folder, warnings and errors only. Every module's target writes there.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace corvanelle::fw {

// Creates the data folder and its log folder, private to the user, when they are missing. Without a data
// folder, records go to standard output only.
[[nodiscard]] std::expected<void, std::string> init_logging(const std::optional<std::filesystem::path>& data_dir);

}  // namespace corvanelle::fw
