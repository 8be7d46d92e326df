/*
 * Answers framework commands named "plugin:<area>|<name>" by splitting the name at the first '|'
 * and dispatching on the area, then the name, to the host's fields and callbacks. A handled
 * command yields ok or fail. nullopt means this function does not answer the call: the name has
 * the wrong shape or is unknown, or the area's host flag is off. A missing host callback makes
 * most commands succeed without doing anything.
 */
#include "fw/commands.hpp"

#include <spdlog/spdlog.h>

#include "fw/url.hpp"

namespace corvanelle::fw {

namespace {

// Null when args is not an object, lacks the key, or holds a non-string under it.
std::optional<std::string> string_arg(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

CommandResult missing(std::string_view command, const char* key) {
  return fail(std::string("invalid args `") + key + "` for command `" + std::string(command) +
              "`: missing or not a string");
}

// Integers 1 to 4 map to trace through warn, and any other integer maps to err. Strings go through
// spdlog's own level names. Anything else, including a missing level, logs at info.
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

}  // namespace

std::optional<CommandResult> framework_command(std::string_view command, std::string_view window,
                                               const nlohmann::json& args, FrameworkHost& host) {
  constexpr std::string_view prefix = "plugin:";
  if (!command.starts_with(prefix)) return std::nullopt;
  // Example: "plugin:store|get" gives area "store" and name "get". A name with no '|' is not
  // answered.
  auto bar = command.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  auto area = command.substr(prefix.size(), bar - prefix.size());
  auto name = command.substr(bar + 1);

  if (area == "event") {
    if (name == "listen") {
      if (!string_arg(args, "event")) return missing(command, "event");
      // Each listen takes the next id from the host's atomic counter. unlisten has nothing to
      // release and just succeeds.
      return ok(host.next_listener.fetch_add(1));
    }
    if (name == "unlisten") return ok();
    if (name == "emit") {
      auto event = string_arg(args, "event");
      if (!event) return missing(command, "event");
      // A missing payload is emitted as JSON null.
      if (host.emit) host.emit(*event, args.contains("payload") ? args["payload"] : nlohmann::json());
      return ok();
    }
    return std::nullopt;
  }
  if (area == "app") {
    if (name == "version") return ok(host.version);
    if (name == "name") return ok(host.app_name);
    return std::nullopt;
  }
  if (area == "window") {
    static constexpr std::string_view ops[] = {"is_visible",     "is_maximized", "is_focused",
                                               "inner_size",     "scale_factor", "internal_toggle_maximize",
                                               "close",          "minimize",     "start_dragging",
                                               "toggle_maximize"};
    // The matched operation's name goes to the host with the calling window's label. Without a
    // window_op callback the call succeeds with a null result.
    for (auto op : ops)
      if (name == op) return host.window_op ? host.window_op(op, window) : ok();
    return std::nullopt;
  }
  if (area == "log") {
    if (name != "log") return std::nullopt;
    // A missing or non-string message logs an empty line rather than failing.
    auto message = string_arg(args, "message").value_or("");
    spdlog::log(log_level(args.is_object() && args.contains("level") ? args["level"] : nlohmann::json()),
                "webview: {}", message);
    return ok();
  }
  // keys and save take no key. get, set and delete fail without a string key. Other store names
  // fall through to nullopt.
  if (area == "store" && host.store && host.kv) {
    if (name == "keys") return ok(store_keys(*host.kv));
    if (name == "save") {
      auto saved = store_save(*host.kv);
      return saved ? ok() : fail(saved.error());
    }
    auto key = string_arg(args, "key");
    if (name == "get") {
      if (!key) return missing(command, "key");
      auto value = store_get(*host.kv, *key);
      // A key that is not stored reads as null, not as an error.
      return ok(value ? *value : nlohmann::json());
    }
    if (name == "set") {
      if (!key) return missing(command, "key");
      auto saved = store_set(*host.kv, *key, args.contains("value") ? args["value"] : nlohmann::json());
      return saved ? ok() : fail(saved.error());
    }
    if (name == "delete") {
      if (!key) return missing(command, "key");
      auto removed = store_delete(*host.kv, *key);
      return removed ? ok(*removed) : fail(removed.error());
    }
    return std::nullopt;
  }
  if (area == "notification" && host.notification) {
    // Permission is always reported as granted. notify needs only a title, and the body defaults
    // to empty.
    if (name == "is_permission_granted") return ok(true);
    if (name == "request_permission") return ok("granted");
    if (name == "notify") {
      auto title = string_arg(args, "title");
      if (!title) return missing(command, "title");
      if (host.notify) host.notify(*title, string_arg(args, "body").value_or(""));
      return ok();
    }
    return std::nullopt;
  }
  if (area == "opener" && host.opener && name == "open_url") {
    auto url = string_arg(args, "url");
    if (!url) return missing(command, "url");
    auto scheme = url_scheme(*url);
    // The scheme is checked before the host sees the URL, and a URL with no parsable scheme is
    // refused as well.
    if (!scheme || !external_scheme_allowed(*scheme)) return fail("Not allowed to open url " + *url);
    // With no open_url callback, an allowed URL counts as opened.
    auto opened = host.open_url ? host.open_url(*url) : std::expected<void, std::string>{};
    return opened ? ok() : fail(opened.error());
  }
  if (area == "dialog" && host.dialog && (name == "save" || name == "open" || name == "message"))
    return host.dialog_op ? host.dialog_op(name, args) : ok();
  if (area == "deep-link" && host.deep_link && name == "get_current")
    return ok(host.deep_links ? host.deep_links() : nlohmann::json());
  if (area == "updater" && host.updater && name == "check")
    return host.updater_check ? host.updater_check() : ok();
  if (area == "process" && host.process) {
    if (name == "exit") {
      // A missing or non-integer code exits with 0.
      int code = args.is_object() && args.contains("code") && args["code"].is_number_integer() ? args["code"].get<int>() : 0;
      if (host.exit) host.exit(code);
      return ok();
    }
    if (name == "restart") {
      if (host.restart) host.restart();
      return ok();
    }
  }
  // Also reached by unknown process names and by areas whose plugin flag is off.
  return std::nullopt;
}

}  // namespace corvanelle::fw
