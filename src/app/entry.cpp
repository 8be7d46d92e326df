/*
 * Start-up helpers: one finds the worker switch after argv[0], the other sets the process's signal
 * handling and standard descriptors.
 */
#include "app/entry.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace corvanelle::app {

bool wants_worker(std::span<const char* const> argv) noexcept {
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] != nullptr && std::string_view(argv[i]) == worker_switch) return true;
  }
  return false;
}

void prepare_process() noexcept {
  std::signal(SIGPIPE, SIG_IGN);
  for (int fd = 0; fd <= 2; ++fd) {
    // Only descriptors failing with EBADF are replaced. open usually returns that lowest free
    // number, so dup2 is needed only otherwise.
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

}  // namespace corvanelle::app
