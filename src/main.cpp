// Process entry: the document-text worker behind its switch, else the desktop application, whose library
// (GTK, WebKitGTK and the rest of the application) is loaded only then.
#include <dlfcn.h>

#include <cstdio>
#include <span>

#include "app/entry.hpp"
#include "gui_entry.hpp"
#include "pdf/worker.hpp"

namespace {

int run_application(int argc, char** argv) {
  void* library = ::dlopen(corvanelle_gui_library, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "could not load the desktop application: %s\n", ::dlerror());
    return 1;
  }
  using Entry = decltype(&corvanelle_gui_main);
  const auto entry = reinterpret_cast<Entry>(::dlsym(library, corvanelle_gui_entry));
  if (entry == nullptr) {
    const char* why = ::dlerror();
    std::fprintf(stderr, "could not load the desktop application: %s\n", why != nullptr ? why : corvanelle_gui_entry);
    return 1;
  }
  return entry(argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
  corvanelle::app::prepare_process();
  if (corvanelle::app::wants_worker(std::span<const char* const>(argv, static_cast<std::size_t>(argc)))) {
    return corvanelle::pdf::run_extract_worker();
  }
  return run_application(argc, argv);
}
