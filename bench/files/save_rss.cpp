// Downloads a body of SIZE MiB from a local fake service, either saving it to a file through a stand-in
// panel ("save") or holding it in memory as the download command does ("download"), and prints the
// process's peak resident set size before and after. The fake service makes the body piece by piece, so
// it holds no copy of its own.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "files/files.hpp"
#include "net/http.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_service.hpp"

namespace asio = boost::asio;
using namespace corvanelle;

namespace {

long peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

net::Client client() {
  net::ClientConfig config;
  config.user_agent = "corvanelle-bench/1";
  return *net::build_client(std::move(config));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s save|download SIZE_MIB OUT_FILE\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const std::size_t mib = std::strtoull(argv[2], nullptr, 10);
  const std::filesystem::path out = argv[3];

  test::FakeService fake;
  fake.route("GET", "/v2/runs/r/artifacts/big.bin/download", [mib](test::Exchange& ex) -> asio::awaitable<void> {
    if (!co_await ex.head(200, {}, mib << 20)) co_return;
    std::string piece(1u << 20, 'x');
    for (std::size_t i = 0; i < mib; ++i) {
      piece[0] = static_cast<char>(i);
      if (!co_await ex.chunk(piece)) co_return;
    }
  });
  gateway::GatewayState state(client());
  state.upstreams->value =
      gateway::GatewayUpstreams{{gateway::GatewayUpstream{fake.base_url(), client()},
                                 gateway::GatewayUpstream{fake.base_url(), client()}}};
  state.bearer->value = "tok";

  const long before = peak_kib();
  bool ok = false;
  std::size_t bytes = 0;
  if (mode == "save") {
    const files::SaveDialog panel = [out](const std::string&) { return std::optional(out); };
    auto r = runtime::block_on(files::chat_save_artifact(state, panel, "r", "big.bin"));
    ok = r && *r;
    bytes = ok ? std::filesystem::file_size(out) : 0;
  } else {
    auto r = runtime::block_on(files::download_run_artifact(state, "r", "big.bin"));
    ok = r.has_value();
    bytes = ok ? r->size() : 0;
  }
  const long after = peak_kib();
  std::printf("%s %zu MiB: ok=%d bytes=%zu peak_rss_before=%ld KiB peak_rss_after=%ld KiB growth=%ld KiB\n",
              mode.c_str(), mib, ok ? 1 : 0, bytes, before, after, after - before);
  return ok ? 0 : 1;
}
