/*
 * Routes each checked IPC call. The permission check runs on the caller's thread, then the work
 * moves to the router's worker pool. There, commands with the framework prefix are answered by
 * framework_command, and all others go to the application as an Invocation. The router also owns
 * the key-value store, whose file lies in the host's data directory. Unknown commands and thrown
 * exceptions are answered as failures.
 */
#include "fw/router.hpp"

#include <exception>

#include <fmt/format.h>

#include "fw/commands.hpp"
#include "runtime/log.hpp"
#include "url/url.hpp"

namespace corvanelle::fw {

namespace {

const runtime::Logger& log() {
  static const runtime::Logger logger = runtime::module_logger("app_lib::framework");
  return logger;
}

std::optional<std::string> string_arg(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

CommandResult missing(std::string_view command, const char* key) {
  return fail(fmt::format("invalid args `{}` for command `{}`: missing or not a string", key, command));
}

// Integers 1 to 4 map to trace, debug, info and warn, and any other integer maps to error. Strings
// are parsed by spdlog's level names, and any other value logs at info.
spdlog::level::level_enum log_level(const nlohmann::json& level) {
  if (level.is_number_integer()) {
    switch (level.get<int>()) {
      case 1: return spdlog::level::trace;
      case 2: return spdlog::level::debug;
      case 3: return spdlog::level::info;
      case 4: return spdlog::level::warn;
      default: return spdlog::level::err;
    }
  }
  if (level.is_string()) return spdlog::level::from_str(level.get<std::string>());
  return spdlog::level::info;
}

// http, https, mailto and tel: the schemes that may leave the application.
bool opener_allows(std::string_view url) {
  auto parsed = url::parse(url);
  if (!parsed) return false;
  for (std::string_view s : {"http", "https", "mailto", "tel"})
    if (parsed->scheme == s) return true;
  return false;
}

CommandResult from(std::expected<void, std::string> r) { return r ? ok() : fail(r.error()); }

// Whether the plugin of a command is added (the framework's own are always there).
bool added(const Plugins& p, Plugin plugin) {
  switch (plugin) {
    case Plugin::event:
    case Plugin::app:
    case Plugin::window:
    case Plugin::log: return true;
    case Plugin::store: return p.store;
    case Plugin::notification: return p.notification;
    case Plugin::opener: return p.opener;
    case Plugin::dialog: return p.dialog;
    case Plugin::deep_link: return p.deep_link;
    case Plugin::updater: return p.updater;
    case Plugin::process: return p.process;
  }
  // Reached only for a value outside the enumerators, which counts as not added.
  return false;
}

CommandResult store_command(Router& r, std::string_view command, FrameworkOp op, const nlohmann::json& args) {
  // The constructor sets kv_unavailable when the host has no data directory, and every store
  // operation then fails with that reason.
  if (!r.kv_unavailable.empty()) return fail(fmt::format("the store is not available: {}", r.kv_unavailable));
  if (op == FrameworkOp::store_keys) return ok(store_keys(r.kv));
  if (op == FrameworkOp::store_save) return from(store_save(r.kv));
  auto key = string_arg(args, "key");
  if (!key) return missing(command, "key");
  if (op == FrameworkOp::store_get) {
    auto value = store_get(r.kv, *key);
    // A missing key answers null, not an error.
    return ok(value ? *value : nlohmann::json());
  }
  if (op == FrameworkOp::store_set)
    return from(store_set(r.kv, *key, args.contains("value") ? args["value"] : nlohmann::json()));
  auto removed = store_delete(r.kv, *key);
  return removed ? ok(*removed) : fail(removed.error());
}

}  // namespace

Router::Router(RouterConfig c, Host h) : config(std::move(c)), host(std::move(h)) {
  // The store file path is set whenever a data directory exists, but the file is loaded only when
  // the store plugin is added. A failed load is only logged as a warning, and construction goes
  // on.
  if (auto dir = host.data_dir()) {
    kv.file = *dir / "store.json";
    if (config.plugins.store)
      if (auto loaded = store_load(kv); !loaded) log()->warn("store: {}", loaded.error());
  } else {
    kv_unavailable = dir.error();
  }
}

std::string unexpected_failure(std::string_view what) {
  return fmt::format("the command failed unexpectedly: {}", what);
}

std::optional<CommandResult> framework_command(Router& r, std::string_view command, std::string_view window,
                                               const nlohmann::json& args) {
  const FrameworkCommand* found = find_framework_command(command);
  // Returns nullopt for an unknown name or a plugin that is not added; route answers both as "not
  // found".
  if (!found || !added(r.config.plugins, found->plugin)) return std::nullopt;
  switch (found->op) {
    case FrameworkOp::event_listen:
      if (!string_arg(args, "event")) return missing(command, "event");
      // fetch_add returns the previous value, so each listen call gets the next id in turn.
      // Unlisten only answers success.
      return ok(r.next_listener.fetch_add(1));
    case FrameworkOp::event_unlisten: return ok();
    case FrameworkOp::event_emit: {
      auto event = string_arg(args, "event");
      if (!event) return missing(command, "event");
      emit(r.host, *event, args.contains("payload") ? args["payload"] : nlohmann::json());
      return ok();
    }
    case FrameworkOp::app_version: return ok(r.config.version);
    case FrameworkOp::app_name: return ok(r.config.app_name);
    case FrameworkOp::window: {
      auto answer = r.host.window_command(found->window_op, window);
      return answer ? ok(std::move(*answer)) : fail(answer.error());
    }
    case FrameworkOp::log: {
      auto message = string_arg(args, "message").value_or("");
      log()->log(log_level(args.is_object() && args.contains("level") ? args["level"] : nlohmann::json()),
                 "webview: {}", message);
      return ok();
    }
    case FrameworkOp::store_keys:
    case FrameworkOp::store_save:
    case FrameworkOp::store_get:
    case FrameworkOp::store_set:
    case FrameworkOp::store_delete: return store_command(r, command, found->op, args);
    case FrameworkOp::notification_is_permission_granted: return ok(true);
    case FrameworkOp::notification_request_permission: return ok("granted");
    case FrameworkOp::notification_notify: {
      auto title = string_arg(args, "title");
      if (!title) return missing(command, "title");
      r.host.notify(*title, string_arg(args, "body").value_or(""));
      return ok();
    }
    case FrameworkOp::open_url: {
      auto url = string_arg(args, "url");
      if (!url) return missing(command, "url");
      // The text is handed over exactly as given: no white space or control byte that a parser would drop.
      bool plain = !url->empty();
      for (unsigned char c : *url) plain = plain && c > 0x20 && c != 0x7f;
      if (!plain || !opener_allows(*url)) return fail("Not allowed to open url " + *url);
      return from(r.host.open_uri(*url));
    }
    case FrameworkOp::dialog: return ok(r.host.dialog(found->dialog_op, args));
    case FrameworkOp::deep_link_get_current: return ok(r.host.deep_links());
    case FrameworkOp::updater_check:
      return r.config.updater_check ? r.config.updater_check() : fail("the updater is not configured");
    case FrameworkOp::process_exit: {
      // The exit code is 0 unless "code" is an integer.
      int code = args.is_object() && args.contains("code") && args["code"].is_number_integer() ? args["code"].get<int>() : 0;
      r.host.exit(code);
      return ok();
    }
    case FrameworkOp::process_restart:
      r.host.restart();
      return ok();
  }
  return std::nullopt;
}

void route(Router& router, IpcCall call, std::shared_ptr<Resolver> resolver, ChannelOpener open_channel) {
  const auto& config = router.config;
  // The ACL check runs before anything is queued, and a missing allowed function refuses every
  // command. Refused names that known recognises get the ACL message; all others get "not found".
  if (!(config.allowed && config.allowed(call.command, call.window))) {
    const bool known = config.known && config.known(call.command);
    resolver->respond(fail(known ? acl_refusal(call.command) : not_found(call.command)));
    return;
  }
  // The task captures the router by reference, so the router must outlive every task still queued
  // on its workers.
  router.workers.post([&router, call = std::move(call), resolver = std::move(resolver),
                       open_channel = std::move(open_channel)]() mutable {
    try {
      if (call.command.starts_with(framework_prefix)) {
        // A raw-byte payload reaches a framework command as an empty object.
        static const nlohmann::json no_args = nlohmann::json::object();
        const auto* args = std::get_if<nlohmann::json>(&call.payload);
        auto result = framework_command(router, call.command, call.window, args ? *args : no_args);
        resolver->respond(result ? std::move(*result) : fail(not_found(call.command)));
        return;
      }
      Invocation inv;
      inv.command = call.command;
      inv.window = std::move(call.window);
      inv.payload = std::move(call.payload);
      inv.resolver = resolver;
      inv.open_channel = std::move(open_channel);
      // When the application accepts the invocation, answering the resolver is up to it. Only a
      // missing handler or a false return is answered here, as not found.
      if (!router.config.application || !router.config.application(std::move(inv)))
        resolver->respond(fail(not_found(call.command)));
    } catch (const std::exception& e) {
      resolver->respond(fail(unexpected_failure(e.what())));
    } catch (...) {
      resolver->respond(fail(unexpected_failure("unknown exception")));
    }
  });
}

}  // namespace corvanelle::fw
