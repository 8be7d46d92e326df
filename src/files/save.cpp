// Saving content where the member chooses in the save panel.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include <fmt/format.h>

#include "files/files.hpp"
#include "files/service.hpp"
#include "gateway/client.hpp"
#include "gateway/commands.hpp"
#include "json/decode.hpp"
#include "runtime/random.hpp"
#include "runtime/runtime.hpp"

namespace corvanelle::files {
namespace {

struct SaveBytesMeta {
  std::string suggested_name;
};

}  // namespace
}  // namespace corvanelle::files

template <>
struct corvanelle::json::Record<corvanelle::files::SaveBytesMeta> {
  using T = corvanelle::files::SaveBytesMeta;
  static constexpr std::string_view name = "SaveBytesMeta";
  static constexpr bool array_form = false;
  static constexpr auto fields = std::make_tuple(json::field("suggestedName", &T::suggested_name));
};

namespace corvanelle::files {
namespace {

namespace fs = std::filesystem;

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// An open descriptor, closed when dropped.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Writes all of `data`; 0 or the error number.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Copies everything of `from` (from its start) to `to`; 0 or the error number.
int copy_all(int from, int to) {
  if (::lseek(from, 0, SEEK_SET) < 0) return errno;
  while (true) {
    const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, std::size_t{1} << 30, 0);
    if (n == 0) return 0;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return errno;
    break;  // no kernel copy between these files: copy through a small buffer
  }
  std::array<char, 1 << 16> buffer{};
  while (true) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    if (int err = write_all(to, std::string_view(buffer.data(), static_cast<std::size_t>(n))); err != 0) return err;
  }
}

// The file a path names once every symbolic link in its last component is followed.
std::expected<fs::path, int> final_target(fs::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return path;
      return std::unexpected(errno);
    }
    if (!S_ISLNK(st.st_mode)) return path;
    std::error_code ec;
    fs::path next = fs::read_symlink(path, ec);
    if (ec) return std::unexpected(ec.value());
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return std::unexpected(ELOOP);
}

// The content to save, complete before anything is written: its length, and how to write all of it into a
// descriptor from the descriptor's position (0 or the error number).
struct Content {
  std::uint64_t size = 0;
  std::function<int(int fd)> write;
};

// True for the errors of a folder that does not let a file in it be created or replaced.
bool folder_refuses(int err) { return err == EACCES || err == EPERM; }

// Writes `content` over the existing file `target` in place: space for it is taken first (so a full disk
// or a size limit fails before the file is touched), then it is written from the start, the rest of the
// old file cut off and the result synced. The file keeps its owner, group, mode and links.
int write_in_place(const fs::path& target, const Content& content) {
  Fd out(::open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (out.fd < 0) return errno;
  struct stat st {};
  if (::fstat(out.fd, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EACCES;
  // Growing: the blocks are taken and the file size limit checked before any byte changes (file systems
  // without the call go on without this check).
  if (content.size > static_cast<std::uint64_t>(st.st_size) &&
      ::fallocate(out.fd, 0, 0, static_cast<off_t>(content.size)) != 0 && errno != EOPNOTSUPP && errno != ENOSYS) {
    return errno;
  }
  if (int err = content.write(out.fd); err != 0) return err;
  if (::ftruncate(out.fd, static_cast<off_t>(content.size)) != 0) return errno;
  if (::fsync(out.fd) != 0) return errno;
  const int fd = std::exchange(out.fd, -1);
  return ::close(fd) != 0 ? errno : 0;
}

// Replaces `chosen` with `content`: 0 or the error number.
//
// The content goes to a temporary file beside the target, synced, then renamed over it, so a failure
// leaves the earlier file as it was. A replaced file's permission bits are kept, and its owner and group
// where the process may set them. Where the folder does not let the file be created or replaced but the
// file itself is writable, the complete content (in memory, or in the synced temporary file) is written
// over the file in place instead.
int replace_with(const fs::path& chosen, const Content& content) {
  auto resolved = final_target(chosen);
  if (!resolved) return resolved.error();
  const fs::path& target = *resolved;
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";

  std::optional<struct stat> existing;
  if (struct stat st {}; ::stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return EISDIR;
    existing = st;
  }

  const auto random = runtime::random_u64().value_or(static_cast<std::uint64_t>(::getpid()));
  // A short prefix of the name keeps the temporary name within the file system's limit.
  const std::string stem = target.filename().string().substr(0, 64);
  const fs::path temp = dir / fmt::format(".{}.{:016x}.tmp", stem, random);
  Fd out(::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (out.fd < 0) {
    const int err = errno;
    if (existing && folder_refuses(err)) return write_in_place(target, content);
    return err;
  }
  const auto discard = [&](int err) {
    out.reset();
    ::unlink(temp.c_str());
    return err;
  };
  if (existing) {
    // Owner and group first (a change of owner clears the mode's special bits), each where allowed.
    if (::fchown(out.fd, existing->st_uid, existing->st_gid) != 0) {
      (void)::fchown(out.fd, static_cast<uid_t>(-1), existing->st_gid);
    }
    // Set-user-ID and set-group-ID are not carried over to new content, as a write in place clears them.
    if (::fchmod(out.fd, existing->st_mode & 0777) != 0) return discard(errno);
  }
  if (int err = content.write(out.fd); err != 0) return discard(err);
  if (::fsync(out.fd) != 0) return discard(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    // A sticky folder lets only a file's owner replace it: the synced temporary file is the content.
    const int err = errno;
    if (!existing || !folder_refuses(err)) return discard(err);
    const Content staged{content.size, [&](int to) { return copy_all(out.fd, to); }};
    return discard(write_in_place(target, staged));
  }
  // The content is on disk; closing cannot lose it.
  out.reset();
  // Makes the new name durable too; a failure here leaves a complete file in place.
  if (Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); d.fd >= 0) ::fsync(d.fd);
  return 0;
}

std::string_view what_word(SaveWhat what) {
  switch (what) {
    case SaveWhat::file:
      return "file";
    case SaveWhat::attachment:
      return "attachment";
    case SaveWhat::artifact:
      return "artifact";
  }
  return "file";
}

GatewayError write_failure(SaveWhat what, const fs::path& path, std::string_view cause) {
  return gateway::InvalidArgument{
      fmt::format("failed to write {} to {}: {}", what_word(what), gateway::reply_text(path.native()), cause)};
}

// Asks the panel on the blocking pool; no panel installed counts as cancelled.
boost::asio::awaitable<std::optional<fs::path>> ask_where(const SaveDialog& dialog, std::string suggested_name) {
  if (!dialog) co_return std::nullopt;
  auto ask = [dialog, name = plain_file_name(suggested_name)]() -> std::optional<fs::path> {
    try {
      return dialog(name);
    } catch (...) {
      return std::nullopt;
    }
  };
  co_return co_await runtime::run_blocking(std::move(ask));
}

// A file that holds a download until the member has chosen where it goes; removed from the directory at
// once, so it disappears with its descriptor whatever happens.
fs::path staging_dir() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : dir;
}

std::expected<Fd, int> open_staging_file() {
  const fs::path dir = staging_dir();
  Fd fd(::open(dir.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600));
  if (fd.fd >= 0) return fd;
  std::string name = (dir / "corvanelle-download-XXXXXX").string();
  fd = Fd(::mkostemp(name.data(), O_CLOEXEC));
  if (fd.fd < 0) return std::unexpected(errno);
  ::unlink(name.c_str());
  return fd;
}

Task<bool> save_download(const GatewayState& state, const SaveDialog& dialog, DownloadKind kind, std::string first,
                         std::string second, std::string filename, SaveWhat what) {
  auto opened = open_staging_file();
  if (!opened) co_return std::unexpected(write_failure(what, staging_dir(), os_error(opened.error())));
  // Shared with the blocking copy, which may outlive this task if its wait is abandoned.
  const auto staging = std::make_shared<Fd>(std::move(*opened));
  const int staging_fd = staging->fd;
  const detail::ChunkSink to_staging = [staging_fd, what](std::string_view piece) -> std::expected<void, GatewayError> {
    if (int err = write_all(staging_fd, piece); err != 0) {
      return std::unexpected(write_failure(what, staging_dir(), os_error(err)));
    }
    return {};
  };
  auto done = co_await detail::download_into(state, download_path(kind, first, second), to_staging);
  if (!done) co_return std::unexpected(done.error());

  auto chosen = co_await ask_where(dialog, std::move(filename));
  if (!chosen) co_return false;
  auto write = [path = *chosen, staging]() -> int {
    struct stat st {};
    if (::fstat(staging->fd, &st) != 0) return errno;
    return replace_with(path, Content{static_cast<std::uint64_t>(st.st_size),
                                      [&](int out) { return copy_all(staging->fd, out); }});
  };
  const int err = co_await runtime::run_blocking(std::move(write));
  if (err != 0) co_return std::unexpected(write_failure(what, *chosen, os_error(err)));
  co_return true;
}

}  // namespace

std::string plain_file_name(std::string_view suggested) {
  if (const auto cut = suggested.find_last_of("/\\"); cut != std::string_view::npos) {
    suggested.remove_prefix(cut + 1);
  }
  std::string out;
  out.reserve(suggested.size());
  for (const char c : suggested) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) continue;
    out.push_back(c);
  }
  if (out == "." || out == "..") out.clear();
  return out;
}

std::expected<void, std::string> replace_file(const fs::path& path, std::string_view bytes) {
  const Content content{bytes.size(), [bytes](int out) { return write_all(out, bytes); }};
  if (int err = replace_with(path, content); err != 0) {
    return std::unexpected(os_error(err));
  }
  return {};
}

Task<bool> save_with_dialog(const SaveDialog& dialog, std::string suggested_name, std::string bytes, SaveWhat what) {
  auto chosen = co_await ask_where(dialog, std::move(suggested_name));
  if (!chosen) co_return false;
  auto write = [path = *chosen, content = std::make_shared<const std::string>(std::move(bytes))] {
    return replace_file(path, *content);
  };
  auto written = co_await runtime::run_blocking(std::move(write));
  if (!written) co_return std::unexpected(write_failure(what, *chosen, written.error()));
  co_return true;
}

Task<bool> save_bytes_file(const SaveDialog& dialog, std::optional<std::string> raw,
                           std::optional<std::string> header) {
  auto upload = gateway::read_raw_upload<SaveBytesMeta>(std::move(raw), header);
  if (!upload) co_return std::unexpected(upload.error());
  co_return co_await save_with_dialog(dialog, std::move(upload->meta.suggested_name), std::move(upload->body));
}

Task<bool> save_text_file(const SaveDialog& dialog, std::string suggested_name, std::string contents) {
  co_return co_await save_with_dialog(dialog, std::move(suggested_name), std::move(contents));
}

Task<bool> chat_save_file(const GatewayState& state, const SaveDialog& dialog, std::string conversation_id,
                          std::string file_id, std::string filename) {
  co_return co_await save_download(state, dialog, DownloadKind::conversation_file, std::move(conversation_id),
                                   std::move(file_id), std::move(filename), SaveWhat::file);
}

Task<bool> chat_save_attachment(const GatewayState& state, const SaveDialog& dialog, std::string conversation_id,
                                std::string attachment_id, std::string filename) {
  co_return co_await save_download(state, dialog, DownloadKind::chat_attachment, std::move(conversation_id),
                                   std::move(attachment_id), std::move(filename), SaveWhat::attachment);
}

Task<bool> chat_save_artifact(const GatewayState& state, const SaveDialog& dialog, std::string run_id,
                              std::string filename) {
  // The artifact's name on the service is also the name suggested on disk.
  std::string suggested = filename;
  co_return co_await save_download(state, dialog, DownloadKind::run_artifact, std::move(run_id), std::move(filename),
                                   std::move(suggested), SaveWhat::artifact);
}

}  // namespace corvanelle::files
