// Probes one MCP server again and again (initialize, every tools/list page, closing the session) and prints the
// time per probe; with --rss, also the growth of this process's resident memory over the measured probes.
//   mcp_probe_bench <url> <streamable_http|sse> <warm-up probes> <measured probes> [--rss]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <unistd.h>

#include "mcp/probe.hpp"
#include "runtime/runtime.hpp"

using namespace corvanelle;
using Clock = std::chrono::steady_clock;

namespace {

// Returns the resident set size in KiB: the second field of /proc/self/statm is resident pages,
// scaled here by the page size.
long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Runs count probes one after another on the shared client and returns how many listed at least
// one tool. A failed probe is printed to standard error. A successful probe with an empty tool
// list is neither counted nor printed.
boost::asio::awaitable<int> probes(net::Client client, std::string url, mcp::TransportChoice choice, int count) {
  int good = 0;
  // With no token and no extra headers, every probe goes out unauthenticated.
  const std::optional<std::string> token;
  const http_syntax::HeaderPairs headers;
  for (int i = 0; i < count; ++i) {
    auto report = co_await mcp::probe_server(client, url, token, headers, choice);
    if (report && !report->tools.empty()) {
      ++good;
    } else if (!report) {
      std::fprintf(stderr, "probe failed: %s\n", mcp::display(report.error().error).c_str());
    }
  }
  co_return good;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s <url> <streamable_http|sse> <warm-up> <measured> [--rss]\n", argv[0]);
    return 2;
  }
  const std::string url = argv[1];
  // Any transport name other than sse selects streamable HTTP.
  const auto choice = std::string(argv[2]) == "sse" ? mcp::TransportChoice::sse : mcp::TransportChoice::streamable_http;
  const int warm = std::atoi(argv[3]);
  const int measured = std::atoi(argv[4]);
  // --rss is recognised only as the fifth argument.
  const bool rss = argc > 5 && std::string(argv[5]) == "--rss";

  net::ClientConfig config;
  config.user_agent = "corvanelle-bench/1";
  config.redirect = net::NoRedirects{};
  config.read_timeout = std::chrono::seconds(120);
  auto client = net::build_client(config);
  if (!client) return 1;

  // Every warm-up probe must list tools, or the run stops with status 1 before anything is
  // measured.
  if (runtime::block_on(probes(*client, url, choice, warm)) != warm) return 1;
  // The memory baseline is read after warm-up, so the reported growth leaves out one-time start-up
  // allocations.
  const long before = resident_kib();
  const auto start = Clock::now();
  const int good = runtime::block_on(probes(*client, url, choice, measured));
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const long after = resident_kib();
  std::printf("ours %s: %d probes in %.1f ms, %.3f ms per probe (%d ok)\n", argv[2], measured, ms, ms / measured, good);
  if (rss) std::printf("ours %s: resident memory %ld KiB -> %ld KiB over %d probes (growth %ld KiB)\n", argv[2], before, after,
                       measured, after - before);
  return good == measured ? 0 : 1;
}
