// The document-text worker as the tests run it: the switch must be the only argument, as the parent
// passes it.
#include <signal.h>

#include <cstring>

#include "pdf/worker.hpp"

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc != 2 || corvanelle::pdf::kWorkerSwitch != argv[1]) return 64;
  return corvanelle::pdf::run_extract_worker();
}
