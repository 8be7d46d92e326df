#include "pdf/extract_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <thread>
#include <utility>

#include <fmt/core.h>

#include "pdf/text.hpp"

extern char** environ;

namespace corvanelle::pdf {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kCheckInterval{20};

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  UniqueFd read, write;
};

std::optional<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

bool set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

std::optional<std::string> self_executable() {
  std::string path(PATH_MAX, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) return std::nullopt;
  path.resize(static_cast<std::size_t>(n));
  return path;
}

// Owns the worker until it has been reaped: whatever path leaves the call, the worker is killed and
// waited for, so it never outlives the call.
class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid) : pid_(pid) {}
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  ~ChildGuard() { kill_and_reap(); }

  pid_t pid() const { return pid_; }
  void mark_reaped() { reaped_ = true; }
  void kill_and_reap() {
    if (reaped_) return;
    reaped_ = true;
    (void)::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

// Writes the document into the worker's standard input and closes it. Stops at the first failure (a
// worker that has ended gives a broken pipe) or when the call signals the end through `stop`.
void write_document_to_child_stdin(std::string_view document, UniqueFd input, UniqueFd stop) {
  // A write into the pipe of a worker that has ended must fail with an error, not end the process.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

  while (!document.empty()) {
    const ssize_t n = ::write(input.get(), document.data(), document.size());
    if (n > 0) {
      document.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd fds[2] = {{input.get(), POLLOUT, 0}, {stop.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[1].revents != 0) break;
      continue;
    }
    break;
  }
}

// The feeding thread; leaving the call wakes it and joins it, so it never outlives the document.
class Feeder {
 public:
  Feeder(std::string_view document, UniqueFd input) {
    auto stop = make_pipe();
    if (!stop) throw std::system_error(errno, std::generic_category());
    stop_ = std::move(stop->write);
    thread_ = std::thread(write_document_to_child_stdin, document, std::move(input), std::move(stop->read));
  }
  Feeder(const Feeder&) = delete;
  Feeder& operator=(const Feeder&) = delete;
  ~Feeder() {
    stop_.reset();
    if (thread_.joinable()) thread_.join();
  }

 private:
  UniqueFd stop_;
  std::thread thread_;
};

enum class DrainResult { open, closed, failed };

// Reads what is available on `fd` without blocking. With `sink`, keeps at most `cap` + 1 bytes in it and
// counts the rest in `discarded`; without, drops what it reads.
DrainResult drain(int fd, std::string* sink, std::size_t cap, std::size_t* discarded) {
  char chunk[64 * 1024];
  for (int rounds = 0; rounds < 64; ++rounds) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      if (sink == nullptr) continue;
      const std::string_view got(chunk, static_cast<std::size_t>(n));
      const std::size_t keep = std::min(got.size(), cap + 1 - std::min(cap + 1, sink->size()));
      sink->append(got.substr(0, keep));
      *discarded += got.size() - keep;
      continue;
    }
    if (n == 0) return DrainResult::closed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return DrainResult::open;
    return DrainResult::failed;
  }
  return DrainResult::open;
}

// The worker's standard output and error. Of its output, the first kMaxTextBytes + 1 bytes are kept and
// the rest is only counted, so a text past the limit costs no memory and its length is still known.
struct Outputs {
  UniqueFd out, err;
  std::string text;
  std::size_t discarded = 0;

  bool open() const { return out.get() >= 0 || err.get() >= 0; }

  // Waits up to `timeout` for output and reads it. False when a pipe could not be read.
  bool pump(std::chrono::milliseconds timeout) {
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(std::max<std::int64_t>(0, timeout.count())));
    if (ready < 0) return errno == EINTR;
    if (ready == 0) return true;
    if (fds[0].revents != 0) {
      const DrainResult r = drain(out.get(), &text, kMaxTextBytes, &discarded);
      if (r == DrainResult::failed) return false;
      if (r == DrainResult::closed) out.reset();
    }
    if (fds[1].revents != 0) {
      const DrainResult r = drain(err.get(), nullptr, 0, nullptr);  // the diagnostic is not used
      if (r == DrainResult::failed) return false;
      if (r == DrainResult::closed) err.reset();
    }
    return true;
  }

  std::size_t length() const { return text.size() + discarded; }
};

std::expected<std::string, ExtractFailure> run_extract_child(std::string_view bytes, const WorkerCommand& cmd) {
  const auto program = cmd.program ? std::optional<std::string>(*cmd.program) : self_executable();
  if (!program) return std::unexpected(CannotStart{});
  if (bytes.size() > kMaxDocumentBytes) return std::unexpected(TooLarge{bytes.size()});

  auto in = make_pipe(), out = make_pipe(), err = make_pipe();
  if (!in || !out || !err) return std::unexpected(CannotStart{});

  std::vector<std::string> arg_storage;
  arg_storage.push_back(*program);
  arg_storage.insert(arg_storage.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (auto& a : arg_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in->read.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out->write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err->write.get(), STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  posix_spawnattr_setsigmask(&attr, &no_signals);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program->c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::unexpected(CannotStart{});

  ChildGuard child(pid);
  const auto started = Clock::now();
  in->read.reset();
  out->write.reset();
  err->write.reset();

  // Limits first: the worker does nothing heavy before its input arrives.
  if (cmd.limits.address_space_bytes) {
    const rlimit lim{*cmd.limits.address_space_bytes, *cmd.limits.address_space_bytes};
    if (::prlimit(pid, RLIMIT_AS, &lim, nullptr) != 0) return std::unexpected(CannotStart{});
  }
  if (cmd.limits.cpu_seconds) {
    const rlimit lim{*cmd.limits.cpu_seconds, *cmd.limits.cpu_seconds + 5};
    if (::prlimit(pid, RLIMIT_CPU, &lim, nullptr) != 0) return std::unexpected(CannotStart{});
  }

  if (!set_nonblocking(in->write.get()) || !set_nonblocking(out->read.get()) || !set_nonblocking(err->read.get())) {
    return std::unexpected(CannotStart{});
  }
  std::optional<Feeder> feeder;
  try {
    feeder.emplace(bytes, std::move(in->write));
  } catch (const std::system_error&) {
    return std::unexpected(CannotStart{});
  }

  Outputs outputs{std::move(out->read), std::move(err->read), {}};
  const auto elapsed = [&] { return Clock::now() - started; };
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      child.mark_reaped();  // it cannot be waited for; never signal a pid that may be reused
      return std::unexpected(Unreadable{});
    }
    if (r == pid) {
      child.mark_reaped();
      break;
    }
    if (elapsed() > cmd.time_limit) {
      child.kill_and_reap();
      return std::unexpected(TimedOut{});
    }
    if (!outputs.pump(kCheckInterval)) return std::unexpected(Unreadable{});
  }

  // The worker has ended; read what is left. Anything it left running that holds a pipe open is not
  // waited for past the time limit.
  while (outputs.open()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(cmd.time_limit - elapsed());
    if (left.count() <= 0) return std::unexpected(TimedOut{});
    if (!outputs.pump(std::min(left, std::chrono::milliseconds(1000)))) return std::unexpected(Unreadable{});
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected(Unreadable{});
  if (outputs.length() > kMaxTextBytes) return std::unexpected(TextTooLong{outputs.length()});

  std::string text = utf8_lossy(outputs.text);
  if (text.size() > kMaxTextBytes) return std::unexpected(TextTooLong{text.size()});
  return text;
}

}  // namespace

WorkerLimits default_worker_limits() {
  // AddressSanitizer and ThreadSanitizer reserve terabytes of shadow memory at start.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  constexpr bool sanitized = true;
#else
  constexpr bool sanitized = false;
#endif
#else
  constexpr bool sanitized = false;
#endif
  WorkerLimits limits;
  if (!sanitized) limits.address_space_bytes = rlim_t{4} << 30;
  limits.cpu_seconds = 60;
  return limits;
}

std::string extract_failure_message(const ExtractFailure& failure) {
  struct Visitor {
    std::string operator()(const TooLarge& f) const {
      return fmt::format("that document is {} MB, which is past what can be masked on this machine", f.length / 1'048'576);
    }
    std::string operator()(const Unreadable&) const { return "that document could not be read, so nothing was sent"; }
    std::string operator()(const TimedOut&) const { return "that document took too long to read, so nothing was sent"; }
    std::string operator()(const CannotStart&) const { return "masking could not start on this machine, so nothing was sent"; }
    std::string operator()(const TextTooLong& f) const {
      return fmt::format("that document holds about {} KB of text, past the {} KB that can be masked in one pass — nothing was sent",
                         f.length / 1024, kMaxTextBytes / 1024);
    }
  };
  return std::visit(Visitor{}, failure);
}

std::expected<std::string, ExtractFailure> extract_document_text(std::string_view bytes, const WorkerCommand& cmd) {
  try {
    return run_extract_child(bytes, cmd);
  } catch (const std::exception&) {
    return std::unexpected(Unreadable{});
  }
}

}  // namespace corvanelle::pdf
