/*
 * Keeps the store plugin's key-value object in memory behind one mutex and saves it by rewriting
 * the whole file. store_load reads the file at most once; store_set and store_delete change the
 * object and then call save_locked while the mutex is still held, so writes reach the file in the
 * order their locks were taken. write_file_atomic writes a temporary file, syncs it and renames it
 * over the target.
 */
#include "fw/store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "runtime/private_dirs.hpp"

namespace corvanelle::fw {

namespace {
// Each failing step here returns this text: the strerror message, then the errno number.
std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// The caller must hold store.mutex. The whole object is dumped on every save, so changing one key
// rewrites every key.
std::expected<void, std::string> save_locked(KvStore& store) {
  return write_file_atomic(store.file, store.values.dump());
}
}  // namespace

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& file, std::string_view bytes) {
  // The data folder, when missing, is made private to the user like the folders above it; a failure shows at the open.
  if (file.has_parent_path()) (void)runtime::create_private_dirs(file.parent_path());
  // The temporary file sits beside the target, so "store.json" gets "store.json.tmp" in the same
  // folder, and the rename stays on one file system.
  auto tmp = file;
  tmp += ".tmp";
  // O_TRUNC empties a temporary file left by an earlier failed write. Mode 0600 applies only when
  // the file is created here.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error(errno));
  std::size_t done = 0;
  // A write may take fewer bytes than asked, so the loop resumes at done. An EINTR retries the
  // same slice.
  while (done < bytes.size()) {
    auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is copied first, because close and unlink may overwrite it.
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(os_error(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // The sync puts the bytes on disk before the rename makes them visible under the target's name.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(os_error(err));
  }
  // On failure the target keeps its old contents, and the temporary file is removed.
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(os_error(err));
  }
  return {};
}

std::expected<void, std::string> store_load(KvStore& store) {
  std::lock_guard lock(store.mutex);
  // loaded is set before the read, so a file that fails to parse is not read again; the store
  // stays empty until restart.
  if (store.loaded) return {};
  store.loaded = true;
  std::ifstream in(store.file, std::ios::binary);
  // A file that cannot be opened, such as a missing one, gives an empty store and no error.
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  // Parsing without exceptions turns a syntax error into a discarded value. A valid array or
  // scalar is refused as well.
  auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object())
    return std::unexpected(fmt::format("store: {} is not a JSON object; starting empty", store.file.string()));
  store.values = std::move(parsed);
  return {};
}

std::optional<nlohmann::json> store_get(KvStore& store, std::string_view key) {
  std::lock_guard lock(store.mutex);
  auto it = store.values.find(key);
  if (it == store.values.end()) return std::nullopt;
  return *it;
}

std::expected<void, std::string> store_set(KvStore& store, std::string_view key, nlohmann::json value) {
  std::lock_guard lock(store.mutex);
  // The in-memory change stays even when the save below fails.
  store.values[std::string(key)] = std::move(value);
  return save_locked(store);
}

std::expected<bool, std::string> store_delete(KvStore& store, std::string_view key) {
  std::lock_guard lock(store.mutex);
  bool removed = store.values.erase(std::string(key)) > 0;
  // Deleting a key that is not present returns false and does not write the file.
  if (!removed) return false;
  if (auto saved = save_locked(store); !saved) return std::unexpected(saved.error());
  return true;
}

std::vector<std::string> store_keys(KvStore& store) {
  std::lock_guard lock(store.mutex);
  std::vector<std::string> keys;
  // nlohmann::json's default object is a sorted map, so the keys come back in sorted order.
  for (auto it = store.values.begin(); it != store.values.end(); ++it) keys.push_back(it.key());
  return keys;
}

std::expected<void, std::string> store_save(KvStore& store) {
  std::lock_guard lock(store.mutex);
  return save_locked(store);
}

}  // namespace corvanelle::fw
