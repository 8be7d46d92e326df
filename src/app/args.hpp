// Reading a command's arguments from its call, with the argument-error texts the front end knows.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fw/invocation.hpp"
#include "json/decode.hpp"

namespace corvanelle::app {

// "invalid args `{key}` for command `{command}`: {cause}"
inline std::string invalid_args(std::string_view command, std::string_view key, std::string_view cause) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause);
}

namespace detail {
// The JSON value under `key`, nullptr when absent; an error when the call carried raw bytes.
inline std::expected<const nlohmann::json*, std::string> lookup(const fw::Invocation& inv, std::string_view key) {
  const auto* args = std::get_if<nlohmann::json>(&inv.payload);
  if (args == nullptr) {
    return std::unexpected(invalid_args(
        inv.command, key,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", inv.command, key)));
  }
  if (!args->is_object()) return nullptr;
  const auto it = args->find(std::string(key));
  if (it == args->end()) return nullptr;
  return &*it;
}
}  // namespace detail

// A required argument. Absent → the missing-key error; present but of the wrong type → the reader's text.
template <class T>
std::expected<T, std::string> arg(const fw::Invocation& inv, std::string_view key) {
  auto found = detail::lookup(inv, key);
  if (!found) return std::unexpected(found.error());
  if (*found == nullptr) {
    return std::unexpected(
        invalid_args(inv.command, key, fmt::format("command {} missing required key {}", inv.command, key)));
  }
  auto decoded = json::decode<T>(**found);
  if (!decoded) return std::unexpected(invalid_args(inv.command, key, decoded.error()));
  return std::move(*decoded);
}

// An optional argument: absent or null → nullopt.
template <class T>
std::expected<std::optional<T>, std::string> opt_arg(const fw::Invocation& inv, std::string_view key) {
  auto found = detail::lookup(inv, key);
  if (!found) return std::unexpected(found.error());
  if (*found == nullptr || (*found)->is_null()) return std::optional<T>{};
  auto decoded = json::decode<T>(**found);
  if (!decoded) return std::unexpected(invalid_args(inv.command, key, decoded.error()));
  return std::optional<T>(std::move(*decoded));
}

// The frame channel passed under `key` (normally "onFrame").
inline std::expected<fw::Channel, std::string> channel_arg(const fw::Invocation& inv, std::string_view key) {
  auto found = detail::lookup(inv, key);
  if (!found) return std::unexpected(found.error());
  if (*found == nullptr) {
    return std::unexpected(
        invalid_args(inv.command, key, fmt::format("command {} missing required key {}", inv.command, key)));
  }
  std::optional<fw::Channel> ch = inv.open_channel ? inv.open_channel(**found) : std::nullopt;
  if (!ch) return std::unexpected(invalid_args(inv.command, key, "invalid channel value"));
  return std::move(*ch);
}

}  // namespace corvanelle::app

namespace corvanelle::app {

// The raw body of a call (nullopt for a JSON call) and its "x-corvanelle-upload" header.
struct RawCall {
  std::optional<std::string> bytes;
  std::optional<std::string> header;
};

inline RawCall raw_body(fw::Invocation& inv) {
  RawCall out;
  if (auto* raw = std::get_if<fw::RawBody>(&inv.payload)) {
    out.bytes = std::move(raw->bytes);
    if (auto it = raw->headers.find("x-corvanelle-upload"); it != raw->headers.end()) out.header = it->second;
  }
  return out;
}

}  // namespace corvanelle::app
