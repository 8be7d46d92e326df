// The headless host as a child process: calls go in as JSON lines on its standard input, answers come back
// as JSON lines on its standard output. The host ends when its input is closed (at the latest when the
// driver is destroyed).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace corvanelle::blackbox {

// One answer: the parsed line and its exact text (for member order).
struct Answer {
  nlohmann::json message;
  std::string line;
};

class HostProcess {
 public:
  explicit HostProcess(std::vector<std::string> args) {
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> storage{CORVANELLE_HEADLESS_HOST};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    to_host_ = in[1];
    reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
  }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;
  ~HostProcess() {
    if (to_host_ >= 0) close(to_host_);
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (reader_.joinable()) reader_.join();
  }

  bool started() const { return pid_ > 0; }

  // Takes every application event named `name` that has come so far, in order.
  std::vector<Answer> take_events(std::string_view name) {
    std::lock_guard lock(m_);
    std::vector<Answer> out;
    for (auto it = lines_.begin(); it != lines_.end();) {
      if (it->message.is_object() && it->message.value("event", "") == name) {
        out.push_back(std::move(*it));
        it = lines_.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }

  // Sends one call (its "id" must be unique) and waits, bounded, for its answer. The bound is only reached when a
  // test fails: a 64 MiB document under the sanitizers on a loaded machine takes over a minute to pass through.
  std::optional<Answer> call(const nlohmann::json& message, std::chrono::seconds limit = std::chrono::seconds(300)) {
    std::string line = message.dump() + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = write(to_host_, line.data() + done, line.size() - done);
      if (n <= 0) return std::nullopt;
      done += static_cast<std::size_t>(n);
    }
    const auto id = message.at("id");
    std::unique_lock lock(m_);
    std::optional<Answer> found;
    cv_.wait_for(lock, limit, [&] {
      for (auto it = lines_.begin(); it != lines_.end(); ++it) {
        if (it->message.contains("id") && it->message["id"] == id && it->message.contains("ok")) {
          found = std::move(*it);
          lines_.erase(it);
          return true;
        }
      }
      return ended_;
    });
    return found;
  }

 private:
  void read_lines(int fd) {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = buffer.find('\n')) != std::string::npos;) {
        Answer a{nlohmann::json::parse(buffer.substr(0, nl), nullptr, false), buffer.substr(0, nl)};
        buffer.erase(0, nl + 1);
        std::lock_guard lock(m_);
        lines_.push_back(std::move(a));
        cv_.notify_all();
      }
    }
    close(fd);
    std::lock_guard lock(m_);
    ended_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int to_host_ = -1;
  std::thread reader_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Answer> lines_;
  bool ended_ = false;
};

}  // namespace corvanelle::blackbox
