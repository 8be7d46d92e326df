// Two figures of the HTTP client, each printed beside its reference from the same run:
//  1. the time per request of 1,000 small GETs over one keep-alive connection to the local fake service,
//     against the curl command line fetching the same 1,000 URLs in one invocation, net of curl's process
//     start-up (the same invocation with one URL, subtracted). Rounds interleave ours and curl's; the medians
//     and their ratio are printed. Our client is built and warm before it is timed.
//  2. the median time from raising the cancellation flag of an idle stream to the end of its wait.
// `net_bench --ours-only N` runs only our client, N requests, for a profiler.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/http.hpp"
#include "runtime/cancel.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_service.hpp"

using namespace corvanelle;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRequests = 1000;
constexpr int kRounds = 9;

double us_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// `count` sequential GETs on one client; the number answered 200.
int ours(const net::Client& client, const test::FakeService& fake, int count) {
  return runtime::block_on([&]() -> boost::asio::awaitable<int> {
    int good = 0;
    for (int i = 0; i < count; ++i) {
      net::Request request;  // a named request: g++ 12 mishandles prvalue arguments of coroutines
      request.url = fake.url("/small?n=" + std::to_string(i));
      auto r = co_await net::send(client, std::move(request));
      if (r && r->status == 200) ++good;
    }
    co_return good;
  }());
}

// One curl invocation fetching `count` URLs; its wall time in microseconds, or a negative number on failure.
double curl_run(const test::FakeService& fake, int count) {
  const auto list = std::filesystem::temp_directory_path() /
                    ("net-bench-" + std::to_string(::getpid()) + "-" + std::to_string(count) + ".txt");
  {
    std::ofstream out(list);
    for (int i = 0; i < count; ++i) {
      out << "url = \"" << fake.url("/small?n=" + std::to_string(i)) << "\"\noutput = \"/dev/null\"\n";
    }
  }
  const auto start = Clock::now();
  const int status = std::system(("curl -s -K " + list.string() + " >/dev/null").c_str());
  const double elapsed = us_since(start);
  std::filesystem::remove(list);
  return status == 0 ? elapsed : -1;
}

}  // namespace

int main(int argc, char** argv) {
  test::FakeService fake;
  fake.route("GET", "/small", test::reply(200, "ok"));
  fake.route("GET", "/idle", [](test::Exchange& ex) -> boost::asio::awaitable<void> {
    co_await ex.head(200);
    co_await ex.stall();
  });

  net::ClientConfig config;
  config.user_agent = "corvanelle-bench/1";
  auto client = net::build_client(config);
  if (!client) return 1;
  ours(*client, fake, 10);  // opens the connection

  if (argc == 3 && std::string(argv[1]) == "--ours-only") {
    const int n = std::atoi(argv[2]);
    const auto start = Clock::now();
    const int ok = ours(*client, fake, n);
    std::printf("%d requests (%d ok): %.1f us per request\n", n, ok, us_since(start) / n);
    return ok == n ? 0 : 1;
  }

  // 1. Per request, ours against curl's, interleaved.
  std::vector<double> ours_us, curl_us;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = Clock::now();
    const int ok = ours(*client, fake, kRequests);
    const double ours_total = us_since(start);
    const double curl_many = curl_run(fake, kRequests);
    const double curl_one = curl_run(fake, 1);
    if (ok != kRequests || curl_many < 0 || curl_one < 0) {
      std::fprintf(stderr, "round %d failed (%d ok, curl %.0f / %.0f)\n", round, ok, curl_many, curl_one);
      return 1;
    }
    ours_us.push_back(ours_total / kRequests);
    curl_us.push_back((curl_many - curl_one) / (kRequests - 1));
  }
  const double o = median(ours_us), c = median(curl_us);
  std::printf("1000 small GETs over one keep-alive connection, per request (median of %d interleaved rounds):\n"
              "  corvanelle %.1f us | curl CLI %.1f us (net of its start-up) | ratio %.2f\n",
              kRounds, o, c, o / c);

  // 2. Cancel-to-end latency of an idle stream.
  std::vector<double> latencies;
  for (int i = 0; i < 50; ++i) {
    auto [sender, receiver] = runtime::cancel_pair();
    std::promise<Clock::time_point> ended;
    std::promise<void> waiting;
    std::thread reader([&, receiver = receiver] {
      runtime::block_on([&]() -> boost::asio::awaitable<void> {
        net::Request request;
        request.url = fake.url("/idle");
        auto stream = co_await net::open_stream(*client, std::move(request), &receiver);
        waiting.set_value();
        if (stream) (void)co_await stream->next_chunk();
        ended.set_value(Clock::now());
      }());
    });
    waiting.get_future().wait();
    std::this_thread::sleep_for(5ms);  // the reader is parked in its wait
    const auto start = Clock::now();
    sender.cancel();
    const auto end = ended.get_future().get();
    reader.join();
    latencies.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  std::sort(latencies.begin(), latencies.end());
  std::printf("cancel-to-end of an idle stream: median %.0f us, max %.0f us (reference: a few milliseconds)\n",
              latencies[latencies.size() / 2], latencies.back());
  return 0;
}
