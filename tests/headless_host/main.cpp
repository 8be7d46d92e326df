// Headless host: the desktop client minus its windows, speaking JSON lines. In, one call a line:
//   {"id":N,"window":"main"|"menubar","command":NAME,"args":{...}}
//   {"id":N,"window":...,"command":NAME,"raw":"<base64>","headers":{...}}
// Out, one message a line: {"id":N,"ok":true,"result":...}, {"id":N,"ok":true,"bytes":"<base64>"},
//   {"id":N,"ok":false,"error":...}, {"frame":...,"id":N}, {"event":NAME,"payload":...}.
// Options (test seams only): --data-dir DIR, --ca-file FILE, --resolve HOST:PORT:ADDR (repeatable),
//   --play-browser (links are followed by a test browser instead of opened).
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/stdout_sinks.h>

#include "app/dispatcher.hpp"
#include "app/entry.hpp"
#include "app/startup.hpp"
#include "fw/channels.hpp"
#include "fw/router.hpp"
#include "json/reader.hpp"
#include "pdf/worker.hpp"
#include "runtime/base64.hpp"
#include "runtime/log.hpp"
#include "support/resolve_option.hpp"
#include "support/test_browser.hpp"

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

// The host of a process without windows: events and frames become lines, the data folder is the option's
// or the user's, and there is nothing to show or save. Links are opened only by the test browser, when asked.
fw::Host headless_host(std::string data_dir, bool play_browser) {
  fw::Host host;
  host.emit = [](std::string_view event, std::string payload) {
    write_text_line(R"({"event":)" + json(std::string(event)).dump() + R"(,"payload":)" + payload + "}");
  };
  host.data_dir = [dir = std::move(data_dir)]() -> std::expected<std::filesystem::path, std::string> {
    return dir.empty() ? fw::default_data_dir() : fw::checked_data_dir(dir);
  };
  host.exit = [](int code) {
    std::fflush(stdout);
    std::_Exit(code);
  };
  if (play_browser) host.open_uri = corvanelle::test::test_browser_launcher();
  return host;
}

// Every channel belongs to the one page of the call's window, which lasts as long as the process.
void handle_line(fw::Router& router, fw::PageChannels& channels, const std::string& line) {
  auto parsed = corvanelle::json::parse(line);
  if (!parsed || !parsed->is_object()) {
    write_line({{"ok", false}, {"error", parsed ? std::string("a call must be a JSON object")
                                                : "malformed call: " + parsed.error().to_string()}});
    return;
  }
  const json& call = *parsed;
  const json id = call.value("id", json());
  if (!call.contains("command") || !call["command"].is_string()) return refuse(id, "a call needs a command name");
  fw::IpcCall ipc;
  ipc.command = call["command"].get<std::string>();
  ipc.window = call.value("window", std::string("main"));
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
    ipc.payload = std::move(body);
  } else {
    ipc.payload = call.value("args", json::object());
  }
  auto open_channel = [&channels, window = ipc.window, id](const json&) -> std::optional<fw::Channel> {
    return channels.open(window, 0, [id](const std::string& frame_text) {
      write_text_line("{\"frame\":" + frame_text + ",\"id\":" + id.dump() + "}");
    });
  };
  fw::route(router, std::move(ipc), std::make_shared<LineResolver>(id), std::move(open_channel));
}

}  // namespace

int main(int argc, char** argv) {
  app::prepare_process();
  // This executable is also the document-text worker of mask_document (it starts /proc/self/exe).
  if (app::wants_worker(std::span<const char* const>(argv, static_cast<std::size_t>(argc)))) return corvanelle::pdf::run_extract_worker();
  std::string data_dir;
  bool play_browser = false;
  app::StateOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "headless-host: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--data-dir") {
      data_dir = value();
    } else if (a == "--play-browser") {
      play_browser = true;
    } else if (a == "--ca-file") {
      options.http.ca_file = value();
    } else if (a == "--resolve") {
      auto entry = corvanelle::test::parse_resolve(value());
      if (!entry) {
        std::fprintf(stderr, "headless-host: --resolve needs HOST:PORT:ADDR\n");
        return 2;
      }
      options.http.resolve[entry->first] = entry->second;
    } else {
      std::fprintf(stderr, "headless-host: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  // Standard output carries the protocol: log records go to standard error, warnings and errors only, as the
  // desktop client writes them.
  corvanelle::runtime::configure_logging({std::make_shared<spdlog::sinks::stderr_sink_mt>()}, spdlog::level::warn);
  auto created = app::create_app_state(headless_host(std::move(data_dir), play_browser), std::move(options));
  if (!created) {
    std::fprintf(stderr, "%s\n", created.error().c_str());
    return 1;
  }
  app::AppState& state = **created;
  // The setup step's work without windows: the relay of the first registered server resumed.
  app::start_relay_resume(state);
  fw::Router router(app::router_config(state), state.host);
  fw::PageChannels channels;
  std::ios_base::sync_with_stdio(false);  // buffered reads: a call line may carry a 64 MiB document
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    handle_line(router, channels, line);
  }
  std::fflush(stdout);
  std::_Exit(0);
}
