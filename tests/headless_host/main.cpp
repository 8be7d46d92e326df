// Headless host: speaks JSON lines. In, one call a line:
//   {"id":N,"window":"main"|"menubar","command":NAME,"args":{...}}
//   {"id":N,"window":...,"command":NAME,"raw":"<base64>","headers":{...}}
// Out, one message a line: {"id":N,"ok":true,"result":...}, {"id":N,"ok":true,"bytes":"<base64>"},
//   {"id":N,"ok":false,"error":...}, {"id":N,"frame":...}, {"event":NAME,"payload":...}.
// Options (test seams only): --data-dir DIR, --ca-file FILE, --resolve HOST:PORT:ADDR (repeatable).
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "app/entry.hpp"
#include "app/startup.hpp"
#include "config/permissions.hpp"
#include "fw/platform.hpp"
#include "json/reader.hpp"
#include "pdf/worker.hpp"
#include "runtime/base64.hpp"

namespace {

using nlohmann::json;
namespace fw = corvanelle::fw;
namespace app = corvanelle::app;

std::mutex out_lock;

void write_text_line(const std::string& text) {
  std::lock_guard lock(out_lock);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void write_line(const json& message) { write_text_line(message.dump(-1, ' ', false, json::error_handler_t::replace)); }

class LineResolver final : public fw::Resolver {
 public:
  explicit LineResolver(json id) : id_(std::move(id)) {}
  void respond(fw::CommandResult result) override {
    if (answered_.exchange(true)) return;
    if (!result) {
      write_line({{"id", id_}, {"ok", false}, {"error", std::move(result.error())}});
      return;
    }
    if (auto* bytes = std::get_if<fw::RawBytes>(&*result)) {
      write_line({{"id", id_}, {"ok", true}, {"bytes", corvanelle::runtime::base64_encode(bytes->bytes)}});
      return;
    }
    if (auto* text = std::get_if<fw::JsonText>(&*result)) {
      // Pre-written JSON goes out as it is, so its member order survives.
      write_text_line(R"({"id":)" + id_.dump() + R"(,"ok":true,"result":)" + text->text + "}");
      return;
    }
    write_line({{"id", id_}, {"ok", true}, {"result", std::move(std::get<json>(*result))}});
  }

 private:
  json id_;
  std::atomic<bool> answered_{false};
};

void refuse(const json& id, std::string message) {
  write_line({{"id", id}, {"ok", false}, {"error", std::move(message)}});
}

void handle_line(app::AppState& state, const std::string& line) {
  auto parsed = corvanelle::json::parse(line);
  if (!parsed || !parsed->is_object()) {
    write_line({{"ok", false}, {"error", parsed ? std::string("a call must be a JSON object")
                                                : "malformed call: " + parsed.error().to_string()}});
    return;
  }
  const json& call = *parsed;
  const json id = call.value("id", json());
  if (!call.contains("command") || !call["command"].is_string()) return refuse(id, "a call needs a command name");
  fw::Invocation inv;
  inv.command = call["command"].get<std::string>();
  inv.window = call.value("window", std::string("main"));
  if (call.contains("raw")) {
    auto bytes = call["raw"].is_string() ? corvanelle::runtime::base64_decode(call["raw"].get<std::string>())
                                         : std::nullopt;
    if (!bytes) return refuse(id, "raw must be standard Base64 text");
    fw::RawBody body{std::move(*bytes), {}};
    if (call.contains("headers") && call["headers"].is_object()) {
      for (const auto& [k, v] : call["headers"].items()) {
        if (!v.is_string()) return refuse(id, "header values must be strings");
        std::string name = k;
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        body.headers[name] = v.get<std::string>();
      }
    }
    inv.payload = std::move(body);
  } else {
    inv.payload = call.value("args", json::object());
  }
  inv.resolver = std::make_shared<LineResolver>(id);
  inv.open_channel = [id](const json&) -> std::optional<fw::Channel> {
    return fw::Channel([id](const std::string& frame_text) { write_text_line("{\"frame\":" + frame_text + ",\"id\":" + id.dump() + "}"); });
  };
  // A name no window may call is no command at all; a known one the window may not call is refused.
  if (!corvanelle::config::command_allowed(inv.command, "main")) return refuse(id, app::not_found_message(inv.command));
  if (!corvanelle::config::command_allowed(inv.command, inv.window)) {
    return refuse(id, corvanelle::config::acl_error(inv.command));
  }
  const std::string name = inv.command;
  if (!app::invoke_handler(state, std::move(inv))) refuse(id, app::not_found_message(name));
}

}  // namespace

int main(int argc, char** argv) {
  app::prepare_process();
  // This executable is also the document-text worker of mask_document (it starts /proc/self/exe).
  if (app::wants_worker(std::span<const char* const>(argv, static_cast<std::size_t>(argc)))) {
    return corvanelle::pdf::run_extract_worker();
  }
  app::TestSeams seams;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "headless-host: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--data-dir") seams.data_dir = value();
    else if (a == "--ca-file") seams.ca_file = value();
    else if (a == "--resolve") seams.resolve.push_back(value());
    else {
      std::fprintf(stderr, "headless-host: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  fw::set_event_sink([](std::string_view name, const json& payload) {
    write_line({{"event", std::string(name)}, {"payload", payload}});
  });  // a captureless lambda converts to the sink's function pointer
  app::AppState& state = app::start_headless(seams);
  std::ios_base::sync_with_stdio(false);  // buffered reads: a call line may carry a 64 MiB document
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    handle_line(state, line);
  }
  std::fflush(stdout);
  std::_Exit(0);
}
