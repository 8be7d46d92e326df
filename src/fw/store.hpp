// The key-value store plugin: one JSON object kept in memory and written atomically to a file.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvanelle::fw {

struct KvStore {
  KvStore() = default;
  explicit KvStore(std::filesystem::path f) : file(std::move(f)) {}
  std::filesystem::path file;
  std::mutex mutex;
  nlohmann::json values = nlohmann::json::object();
  bool loaded = false;
};

// Reads the file once (a missing file is an empty store; an unreadable one is an error and stays empty).
[[nodiscard]] std::expected<void, std::string> store_load(KvStore& store);
std::optional<nlohmann::json> store_get(KvStore& store, std::string_view key);
// Changes are written at once (temporary file, then rename).
[[nodiscard]] std::expected<void, std::string> store_set(KvStore& store, std::string_view key, nlohmann::json value);
[[nodiscard]] std::expected<bool, std::string> store_delete(KvStore& store, std::string_view key);
std::vector<std::string> store_keys(KvStore& store);
[[nodiscard]] std::expected<void, std::string> store_save(KvStore& store);

// Writes the bytes to a temporary file beside the target, flushes it and renames it over the target.
[[nodiscard]] std::expected<void, std::string> write_file_atomic(const std::filesystem::path& file, std::string_view bytes);

}  // namespace corvanelle::fw
