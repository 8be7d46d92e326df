// Test helpers of the bridge: a relay socket's side of the outgoing queue (every frame kept, per request),
// the relayed request frames, and the reassembled answer of one request.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/request.hpp"
#include "local_mcp/fixture.hpp"
#include "relay_protocol/outgoing.hpp"
#include "runtime/base64.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/task.hpp"

namespace corvanelle::bridge::testing {

using local_mcp::LocalMcpState;
using local_mcp::ServerRecord;
using local_mcp::ServerStatus;
using namespace std::chrono_literals;

// What the socket loop would have written, frame by frame: every text is taken off the queue as it arrives.
class RelaySide {
 public:
  RelaySide() : queue_([this] { drain(); }) {}

  relay_protocol::RelayedRequestContext context(std::string org = "org-1") {
    return relay_protocol::RelayedRequestContext{queue_.sender(), permits, stream_permits, std::move(org), server_permits};
  }

  // Starts the task for one request, as the socket loop does.
  runtime::JoinHandle start(BridgeEnv env, relay_protocol::s2c::HttpRequest request, std::string org = "org-1") {
    return runtime::spawn_joinable(relayed_request_task(std::move(request), context(std::move(org)), env));
  }

  // The frames of one request (parsed), in queue order.
  std::vector<nlohmann::json> frames(const std::string& request_id) {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    for (const auto& f : frames_)
      if (f.value("requestId", "") == request_id) out.push_back(f);
    return out;
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(mutex_);
    return texts_;
  }
  // Waits until the request has its last frame (http_end or http_error); false after `limit`.
  bool wait_done(const std::string& request_id, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done_.count(request_id) > 0; });
  }
  std::size_t done_count() {
    std::lock_guard lock(mutex_);
    return done_.size();
  }

  std::shared_ptr<runtime::AsyncSemaphore> permits = std::make_shared<runtime::AsyncSemaphore>(relay_protocol::request_permits);
  std::shared_ptr<runtime::AsyncSemaphore> stream_permits =
      std::make_shared<runtime::AsyncSemaphore>(relay_protocol::push_stream_permits);
  std::shared_ptr<runtime::AsyncSemaphore> server_permits;  // the server's share, when a test gives one

 private:
  void drain() {
    std::lock_guard lock(mutex_);
    while (auto text = queue_.try_pop()) {
      auto frame = nlohmann::json::parse(*text);
      const std::string type = frame.value("type", "");
      if (type == "http_end" || type == "http_error") done_.insert(frame.value("requestId", ""));
      texts_.push_back(std::move(*text));
      frames_.push_back(std::move(frame));
    }
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> texts_;
  std::vector<nlohmann::json> frames_;
  std::set<std::string> done_;
  relay_protocol::OutgoingQueue queue_;  // last: it is closed (and drained no more) before the rest goes
};

// One answer put together from its frames.
struct Answer {
  int status = 0;                                            // 0: no http_response
  std::vector<std::pair<std::string, std::string>> headers;  // as sent
  std::string body;                                          // the pieces decoded and joined
  std::vector<std::size_t> pieces;                           // raw size of each http_body
  bool ended = false;                                        // http_end came last
  std::string error_code, error_message;                     // of an http_error
  std::string order;                                         // "response body* end" or "error"

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return v;
    return std::nullopt;
  }
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

inline Answer reassemble(const std::vector<nlohmann::json>& frames) {
  Answer a;
  for (const auto& f : frames) {
    EXPECT_EQ(f.value("v", 0), 1);
    const std::string type = f.value("type", "");
    if (!a.order.empty()) a.order += " ";
    if (type == "http_response") {
      a.order += "response";
      a.status = f["status"].get<int>();
      for (const auto& h : f["headers"]) a.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
    } else if (type == "http_body") {
      a.order += "body";
      auto data = f["data"].get<std::string>();
      EXPECT_LE(data.size(), 349'528u);
      auto bytes = runtime::base64_decode(data);
      EXPECT_TRUE(bytes.has_value());
      if (bytes) {
        a.pieces.push_back(bytes->size());
        a.body += *bytes;
      }
    } else if (type == "http_end") {
      a.order += "end";
      a.ended = true;
    } else if (type == "http_error") {
      a.order += "error";
      a.error_code = f["code"].get<std::string>();
      a.error_message = f["message"].get<std::string>();
    } else {
      a.order += type;
    }
  }
  return a;
}

inline relay_protocol::s2c::HttpRequest http_request(std::string id, std::string method, std::string path,
                                            std::optional<std::string> body = std::nullopt, http_syntax::HeaderPairs headers = {},
                                            std::string connection = "conn-1") {
  relay_protocol::s2c::HttpRequest r;
  r.request_id = std::move(id);
  r.connection_id = std::move(connection);
  r.method = std::move(method);
  r.path = std::move(path);
  r.headers = std::move(headers);
  if (body) r.body = runtime::base64_encode(*body);
  return r;
}

// A registered server of org-1 under the connection id "conn-1".
inline ServerRecord registered(std::string id, std::string url, std::string connection = "conn-1") {
  ServerRecord r = local_mcp::testing::make_record(std::move(id), ServerStatus::online, std::move(connection), "org-1");
  r.url = std::move(url);
  return r;
}

// The states a relayed request works with: the store in a temporary folder with the given records, the
// bridge's state and a relay slot.
struct Bench {
  local_mcp::testing::StoreDir dir;
  local_mcp::testing::Events events;
  LocalMcpState state;
  BridgeState bridge;
  relay_protocol::RelaySlot relay_slot;

  explicit Bench(net::Client client = local_mcp::testing::test_client())
      : state(std::move(client), dir.data, events.emitter()) {}

  void put(std::vector<ServerRecord> records) {
    local_mcp::testing::run(local_mcp::testing::change(state, [&](auto& list) { list = std::move(records); }));
  }
  BridgeEnv env() { return BridgeEnv{&state, &bridge, &relay_slot}; }
  std::vector<ServerRecord> records() { return local_mcp::testing::records_of(state); }
  ServerRecord record(const std::string& id) {
    for (auto& r : records())
      if (r.id == id) return r;
    ADD_FAILURE() << "no record " << id;
    return {};
  }
};

// Runs one request to its end and gives its answer.
inline Answer relay_one(RelaySide& relay, BridgeEnv env, relay_protocol::s2c::HttpRequest request, std::string org = "org-1") {
  const std::string id = request.request_id;
  auto task = relay.start(env, std::move(request), std::move(org));
  runtime::block_on(task.wait());
  return reassemble(relay.frames(id));
}

}  // namespace corvanelle::bridge::testing
