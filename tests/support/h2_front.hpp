// nghttpx (Debian nghttp2-proxy) as a TLS HTTP/2 front on 127.0.0.1 for the fake service: a child process,
// stopped and reaped when the object goes.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"

// posix_spawn below hands nghttpx the test process's own environment through this POSIX global.
extern char** environ;

namespace corvanelle::test {

using namespace std::chrono_literals;

// The installed nghttpx, or "" when there is none.
inline std::string find_nghttpx() {
  // Tried in this order, so the first path that exists wins; only existence is checked.
  for (const char* p : {"/usr/sbin/nghttpx", "/usr/bin/nghttpx", "/usr/local/bin/nghttpx"}) {
    if (std::filesystem::exists(p)) return p;
  }
  return {};
}

inline sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

// Binds 127.0.0.1:`port` (0: one the system picks) for a moment: the port bound, or 0 when it is taken.
inline std::uint16_t try_bind_port(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = loopback_address(port);
  std::uint16_t bound = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // With port 0, getsockname has just written the port the system chose; the socket closes on
    // return, so the port is known free at that moment but not held.
    bound = ntohs(addr.sin_port);
  }
  ::close(fd);
  return bound;
}

inline std::uint16_t free_port() { return try_bind_port(0); }

inline bool accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = loopback_address(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

struct H2Front {
  pid_t pid = -1;
  std::uint16_t port = 0;
  H2Front(const std::string& binary, std::uint16_t backend, const std::string& key, const std::string& cert) {
    // Chosen before the spawn and passed in --frontend, so the port is known without asking the
    // child.
    port = free_port();
    std::vector<std::string> args = {binary,
                                     "--frontend=127.0.0.1," + std::to_string(port),
                                     "--backend=127.0.0.1," + std::to_string(backend),
                                     "--workers=1",
                                     "--no-ocsp",
                                     "--log-level=ERROR",
                                     "--conf=/dev/null",
                                     key,
                                     cert};
    std::vector<char*> argv;
    // The pointers point into `args`, which lives until posix_spawn returns; the trailing nullptr
    // ends the list.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // pid -1 means no child, for both ready() and the destructor.
    if (posix_spawn(&pid, binary.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid = -1;
  }
  ~H2Front() {
    // SIGTERM, then a blocking waitpid, so the child is reaped before the object is gone.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }
  // Polls through eventually until the front accepts connections; false at once when spawning
  // failed.
  bool ready() const { return pid > 0 && eventually([this] { return accepts(port); }); }
};

}  // namespace corvanelle::test
