#include "app/entry.hpp"

#include <cstdio>

namespace corvanelle::app {
int main_entry(int, char**) {
  std::fputs("corvanelle: the application is not built yet\n", stderr);
  return 1;
}
}  // namespace corvanelle::app
