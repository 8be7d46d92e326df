// The document-text worker alone, as the executable runs it behind its switch.
#include <signal.h>

#include "pdf/worker.hpp"

int main() {
  signal(SIGPIPE, SIG_IGN);
  return corvanelle::pdf::run_extract_worker();
}
