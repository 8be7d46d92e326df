// The curl thread of one client: owns the multi and share handles and every easy handle. Coroutines
// talk to it through a locked command queue; it answers through each transfer's bounded channel.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
#include <curl/curl.h>

#include "net/http.hpp"
#include "runtime/clock.hpp"


namespace corvanelle::net::detail {

// How every failure at a URL is written: "error <doing> url (<the URL redacted>): <cause>", for example
// "error sending request for url (http://host/mcp): Connection refused" (innermost_error_text reads it back).
std::string failure_text(std::string_view doing, std::string_view url, std::string_view cause);


// The read time-outs and request deadlines read "now" from the runtime's clock, so that a test can hold them
// with a ScopedFakeClock (the curl thread looks again at least once a second).
struct Clock {
  using time_point = std::chrono::steady_clock::time_point;
  static time_point now() { return runtime::steady_now(); }
};

struct Head {
  std::uint16_t status = 0;
  ResponseHeaders headers;
  std::string effective_url;
  int http_version = 0;
  long local_port = 0;
};
struct End {};
using Item = std::variant<Head, std::string, End, HttpError>;
// What one turn of the curl thread's loop produced for a transfer, handed over in one piece: the head, the
// body bytes read in that turn (joined), and the end or the failure. One hand-over wakes the consumer once.
using Batch = std::vector<Item>;
using BatchChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Batch)>;

// Batches in flight per transfer, and the body bytes gathered into one batch before the transfer pauses:
// together the most that a slow consumer lets a transfer buffer.
inline constexpr std::size_t kChannelCapacity = 4;
inline constexpr std::size_t kBatchBytes = 128 * 1024;

// One prepared exchange, ready for curl (headers already validated and merged with the defaults).
struct TransferSpec {
  std::string method;
  std::string url;
  std::string host;                        // the URL's host as curl reads it (an IPv6 literal in brackets)
  std::vector<std::string> header_lines;   // "name: value" (or "name;" for an empty value)
  RequestBody body;
  std::optional<Clock::time_point> deadline;
  std::optional<Millis> read_timeout;
};

struct Transfer {
  Transfer(asio::any_io_executor ex, TransferSpec s) : channel(std::move(ex), kChannelCapacity), spec(std::move(s)) {}

  std::uint64_t id = 0;
  BatchChannel channel;
  // Set by the curl thread while it waits for room in the channel; the consumer clears it and asks for a resume.
  std::atomic<bool> wants_resume{false};

  // Everything below belongs to the curl thread.
  TransferSpec spec;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_mime* mime = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};
  const std::function<bool(std::string_view, std::string_view)>* address_filter = nullptr;  // the client's, if any
  Batch outbox;                   // items not handed over yet
  std::size_t outbox_bytes = 0;   // body bytes in the outbox
  bool blocked = false;           // the channel was full: waiting for the consumer's resume
  bool paused = false;
  bool head_sent = false;
  bool finished = false;
  Clock::time_point last_activity{};
  std::int64_t last_upload = 0;
  ResponseHeaders block_headers;  // headers of the reply block being read
};

struct StartCmd { std::shared_ptr<Transfer> transfer; };
struct ResumeCmd { std::uint64_t id; };
struct RemoveCmd { std::uint64_t id; };
using Command = std::variant<StartCmd, ResumeCmd, RemoveCmd>;

struct EngineSettings {
  Millis connect_timeout{10'000};
  Millis pool_idle_timeout{90'000};
  std::optional<std::size_t> max_idle_per_host;
  bool http2 = true;
  std::optional<std::string> ca_file;
  std::vector<std::string> connect_to;   // curl's "host:port:addr:port" entries
  std::function<bool(std::string_view host, std::string_view address)> address_filter;
};

struct Engine {
  explicit Engine(EngineSettings settings);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  std::uint64_t start(std::shared_ptr<Transfer> transfer);
  void resume(std::uint64_t id);
  void remove(std::uint64_t id);
  bool running() const { return thread_.joinable(); }

  // Filled by build_client; read by the request layer.
  ClientConfig config;

 private:
  void post(Command command);
  void run();
  void handle(Command& command);
  void add(std::shared_ptr<Transfer> transfer);
  void finish(Transfer& t, int code);
  void fail(Transfer& t, HttpError error);
  void drop(std::uint64_t id);
  void release(Transfer& t);
  bool hand_over(Transfer& t);
  bool hand_over_all();
  std::optional<Clock::time_point> check_timers();

  EngineSettings settings_;
  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;
  curl_slist* connect_to_ = nullptr;
  std::mutex mutex_;
  std::vector<Command> commands_;
  bool stop_ = false;
  std::atomic<std::uint64_t> next_id_{1};
  std::map<std::uint64_t, std::shared_ptr<Transfer>> transfers_;   // curl thread only
  std::vector<CURL*> spare_;   // easy handles of finished transfers, reset, for the next ones (curl thread only)
  std::thread thread_;
};

}  // namespace corvanelle::net::detail
