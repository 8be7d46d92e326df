// An in-process device relay for tests: a Beast WebSocket server on 127.0.0.1 (plain, or TLS with the
// certificate of a FakeService), serving "/relay/connect" with one-time tickets. It checks the exact query
// of every opening handshake, answers the device's hello and its text pings (both can be turned off), and
// lets a test script each connection: send texts and WebSocket pings, close with a code, drop the TCP
// connection or end it inside a frame, and read what the device sent. It stops when the object is destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_service.hpp"

namespace corvanelle::test {

// Which of the device's keepalive pings the relay answers with {"type":"pong"}.
enum class PingAnswers { all, none, every_second };

struct FakeRelayOptions {
  const FakeService* tls_from = nullptr;  // TLS with that service's certificate (its CA file verifies it)
  bool ack_hello = true;                  // answer the hello with hello_ack
  PingAnswers ping_answers = PingAnswers::all;
};

// One opening handshake as the relay saw it.
struct RelayHandshake {
  std::string target;     // path and query as sent
  bool accepted = false;
  std::string refusal;    // why it was refused
  std::optional<std::string> user_agent;
};

// One received message of the device.
struct DeviceMessage {
  enum class Kind { text, binary, pong, closed } kind = Kind::text;
  std::string data;  // text, or the pong's payload, or the close reason
  std::optional<std::uint16_t> close_code;
};

struct RelayConnectionState;

// One accepted connection. Calls are made from the test's thread; they run on the relay's thread in order.
class RelayConnection {
 public:
  explicit RelayConnection(std::shared_ptr<RelayConnectionState> state) : state_(std::move(state)) {}

  std::string org() const;     // the query's values
  std::string device() const;
  // The first text message of the device (its hello), once it came.
  std::optional<std::string> hello(Millis limit = kPatience) const;

  // The next text message after the hello, skipping the device's keepalive pings (whether answered or not).
  std::optional<std::string> next_text(Millis limit = kPatience);
  // The next text whose "type" member has this value, skipping others.
  std::optional<std::string> next_of_type(std::string_view type, Millis limit = kPatience);
  // The payload of the next WebSocket pong.
  std::optional<std::string> next_pong(Millis limit = kPatience);
  // Text messages received so far (the hello and keepalive pings included).
  std::vector<std::string> texts() const;
  std::size_t keepalive_pings() const;

  void send_text(std::string text);
  void send_binary(std::string bytes);
  void send_ping(std::string payload);
  void close(std::uint16_t code, std::string reason);
  void close_without_code();
  void drop();  // the TCP connection reset, without a close frame
  void go_deaf();  // reads nothing more (a close frame of the device is never answered); the socket stays open
  // A close frame, then nothing: the relay reads no more and holds the connection open, so the device's answer
  // to the close never sees the connection end.
  void close_and_hold(std::uint16_t code, std::string reason);
  // Writes `bytes` as they are (no framing: part of a frame, say), then ends the relay's sending side of the
  // TCP connection in order, without a close frame; the relay still reads what the device sends.
  void cut(std::string bytes);
  void set_ping_answers(PingAnswers answers);

  // Waits until the connection is over (closed by either side or dropped).
  bool wait_closed(Millis limit = kPatience) const;
  // The device's close frame, when it sent one.
  std::optional<DeviceMessage> close_received() const;

 private:
  std::shared_ptr<RelayConnectionState> state_;
};

struct FakeRelayImpl;

class FakeRelay {
 public:
  explicit FakeRelay(FakeRelayOptions options = {});
  ~FakeRelay();
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  std::uint16_t port() const;
  // What a ticket reply names: "http://127.0.0.1:PORT/old/path?stale=1" (https://localhost:PORT/... with
  // TLS); the device must replace the path and the query.
  std::string relay_url() const;

  // A fresh one-time ticket for this device; the handshake must also name `org` (when set).
  std::string issue_ticket(std::string device);
  void expect_org(std::string org);

  // The next accepted connection, in order of acceptance.
  std::shared_ptr<RelayConnection> next_connection(Millis limit = kPatience);
  std::vector<RelayHandshake> handshakes() const;
  std::size_t accepted() const;
  std::size_t tickets_issued() const;

 private:
  std::unique_ptr<FakeRelayImpl> impl_;
};

// Routes of the fake service for the relay: POST "/v2/members/me/device-relay/ticket" answers
// {"data":{"ticket":…,"relayUrl":…}} for the body's deviceId when the bearer token is `bearer`, 401 otherwise.
void serve_tickets(FakeService& service, FakeRelay& relay, std::string bearer);

}  // namespace corvanelle::test
