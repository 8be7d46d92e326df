// A real third-party server for peer tests and benchmarks: a Node.js program from tests/peer/node_modules
// (installed once by `npm ci` from the committed lockfile), started with the loopback preload (every listen()
// goes to 127.0.0.1, on a free port unless the ports are kept), stopped when the object is destroyed, and
// ending by itself if the test process dies first.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvanelle::test {

// The folder of the npm peers (tests/peer), from the build's source directory.
std::string peer_dir();
// True when `npm ci` has been run there.
bool peers_installed();

struct PeerOptions {
  std::map<std::string, std::string> env;  // added to the test's environment
  // Listen on the ports the server asks for (a server whose own documents name its port); otherwise each
  // listen() gets a port the system picks.
  bool keep_ports = false;
};

class PeerProcess {
 public:
  // `script` is relative to tests/peer (for example "node_modules/@modelcontextprotocol/server-everything/dist/index.js").
  PeerProcess(std::string script, std::vector<std::string> args, PeerOptions options = {});
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Waits until the server listens; its port, or nullopt (with the server's output in `log()`).
  std::optional<std::uint16_t> wait_listening(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Waits until the process listens on `count` ports; them in the order it opened them, or nullopt.
  std::optional<std::vector<std::uint16_t>> wait_ports(std::size_t count,
                                                      std::chrono::milliseconds limit = std::chrono::seconds(30));
  std::string url(std::string_view path) const;
  std::string log() const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string dir_;
  std::uint16_t port_ = 0;
};

}  // namespace corvanelle::test
