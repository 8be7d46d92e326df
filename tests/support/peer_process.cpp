/*
 * Starts a Node.js peer in a forked child and stops it later, with a private temporary folder
 * linking the two. The constructor forks, sends the child's output to dir/log and names dir/port
 * in the environment; the child reports its listening ports there, one per line. wait_ports polls
 * that file until enough whole lines appear, keeping the first as port_ for url(), and stops early
 * when the child has exited. The destructor signals the child's process group, reaps it and
 * deletes the folder.
 */
#include "support/peer_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace corvanelle::test {

std::string peer_dir() { return std::string(CORVANELLE_SOURCE_DIR) + "/tests/peer"; }

bool peers_installed() {
  return std::filesystem::exists(peer_dir() + "/node_modules/@modelcontextprotocol/sdk/package.json");
}

PeerProcess::PeerProcess(std::string script, std::vector<std::string> args, PeerOptions options) {
  // mkdtemp rewrites the XXXXXX in place, so templ then holds the created folder's path.
  char templ[] = "/tmp/corvanelle-peer-XXXXXX";
  if (mkdtemp(templ) == nullptr) throw std::runtime_error("mkdtemp");
  dir_ = templ;
  const std::string port_file = dir_ + "/port";
  const std::string log_file = dir_ + "/log";
  const std::string preload = peer_dir() + "/loopback.cjs";
  const std::string main = peer_dir() + "/" + script;
  // The caller's variables go in first and the two CORVANELLE_PEER_ entries after, so those two
  // override any caller value of the same name.
  auto env = std::move(options.env);
  env["CORVANELLE_PEER_PORT_FILE"] = port_file;
  env["CORVANELLE_PEER_KEEP_PORTS"] = options.keep_ports ? "1" : "0";

  std::vector<std::string> argv_text{"node", "-r", preload, main};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // Read before fork so the child can compare it with its parent afterwards.
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // The child dies with the test process, whatever ends it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died between fork and prctl, the death signal never armed; exiting here covers
    // that gap.
    if (getppid() != parent) _exit(127);
    // The child leads a new group whose id equals pid_, so kill(-pid_) in the destructor reaches
    // node and whatever it starts.
    setpgid(0, 0);
    const int fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      // Both stdout and stderr go to dir/log for log(); if the file can't be opened the child
      // keeps the parent's streams.
      dup2(fd, 1);
      dup2(fd, 2);
      ::close(fd);
    }
    const int null_in = ::open("/dev/null", O_RDONLY);
    if (null_in >= 0) dup2(null_in, 0);
    // node runs from tests/peer, so the relative preload and script paths resolve there.
    if (chdir(peer_dir().c_str()) != 0) _exit(127);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp("node", argv.data());
    _exit(127);
  }
}

PeerProcess::~PeerProcess() {
  if (pid_ > 0) {
    // The process is signalled on its own as well, in case setpgid never ran and the group does
    // not exist.
    kill(-pid_, SIGTERM);
    kill(pid_, SIGTERM);
    // Up to 200 polls 10 ms apart, about two seconds of grace, before SIGKILL.
    for (int i = 0; i < 200; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::optional<std::uint16_t> PeerProcess::wait_listening(std::chrono::milliseconds limit) {
  auto ports = wait_ports(1, limit);
  if (!ports) return std::nullopt;
  return ports->front();
}

std::optional<std::vector<std::uint16_t>> PeerProcess::wait_ports(std::size_t count, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(dir_ + "/port");
    std::vector<std::uint16_t> ports;
    // Only whole lines: the last one may still be being written.
    for (std::string line; std::getline(in, line) && !in.eof() && !line.empty();)
      ports.push_back(static_cast<std::uint16_t>(std::stoi(line)));
    // Example: count 2 with the file "4001\n4002\n" gives {4001, 4002}; with "4001\n40" getline
    // hits eof on the unfinished line, so only {4001} is read and polling goes on.
    if (ports.size() >= count) {
      port_ = ports.front();
      return ports;
    }
    int status = 0;
    // Once reaped, pid_ becomes -1 so the destructor neither signals nor waits for a pid that may
    // be reused.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

// port_ stays 0 until a wait succeeds.
std::string PeerProcess::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string PeerProcess::log() const {
  std::ifstream in(dir_ + "/log");
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace corvanelle::test
