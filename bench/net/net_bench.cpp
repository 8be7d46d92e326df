// Two figures of the HTTP client, each printed beside its reference:
//  1. 1,000 small GETs over one keep-alive connection to the local fake service, against the curl command
//     line fetching the same 1,000 URLs in one invocation (same run, same server);
//  2. the median time from raising the cancellation flag of an idle stream to the end of its wait.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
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

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main() {
  constexpr int kRequests = 1000;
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

  // 1. Our client: one warm-up request opens the connection, then 1,000 in sequence.
  net::Request warm;
  warm.url = fake.url("/small?n=warm");
  runtime::block_on(net::send(*client, warm));
  const auto ours_start = Clock::now();
  const int ok = runtime::block_on([&]() -> boost::asio::awaitable<int> {
    int good = 0;
    for (int i = 0; i < kRequests; ++i) {
      net::Request request;  // a named request: g++ 12 mishandles prvalue arguments of coroutines
      request.url = fake.url("/small?n=" + std::to_string(i));
      auto r = co_await net::send(*client, std::move(request));
      if (r && r->status == 200) ++good;
    }
    co_return good;
  }());
  const double ours_ms = ms_since(ours_start);

  // The reference: curl's command line, the same URLs in one invocation (it reuses its connection).
  const auto list = std::filesystem::temp_directory_path() / ("net-bench-" + std::to_string(::getpid()) + ".txt");
  {
    std::ofstream out(list);
    for (int i = 0; i < kRequests; ++i) out << "url = \"" << fake.url("/small?n=" + std::to_string(i)) << "\"\noutput = \"/dev/null\"\n";
  }
  const auto curl_start = Clock::now();
  const int curl_status = std::system(("curl -s -K " + list.string() + " >/dev/null").c_str());
  const double curl_ms = ms_since(curl_start);
  std::filesystem::remove(list);

  std::printf("1000 small GETs, one keep-alive connection: corvanelle %.1f ms (%d ok) | curl CLI %.1f ms (exit %d)\n",
              ours_ms, ok, curl_ms, curl_status);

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
        if (stream) co_await stream->next_chunk();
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
