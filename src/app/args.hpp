// Reading a command's arguments from its call, with the argument-error texts the front end knows, and
// turning a command's outcome into its answer.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fw/invocation.hpp"
#include "json/decode.hpp"
#include "json/write.hpp"

namespace corvanelle::app {

// "invalid args `{key}` for command `{command}`: {cause}"
inline std::string invalid_args(std::string_view command, std::string_view key, std::string_view cause) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause);
}

namespace detail {

// The JSON value under `key`, nullptr when absent; an error when the call carried raw bytes.
[[nodiscard]] inline std::expected<const nlohmann::json*, std::string> lookup(const fw::Invocation& inv, std::string_view key) {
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

inline std::string missing_key(const fw::Invocation& inv, std::string_view key) {
  return invalid_args(inv.command, key, fmt::format("command {} missing required key {}", inv.command, key));
}

// A required argument: absent → the missing-key error; present but of the wrong shape → the reader's text.
template <class T>
struct ArgReader {
  [[nodiscard]] static std::expected<T, std::string> read(const fw::Invocation& inv, std::string_view key) {
    auto found = lookup(inv, key);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found == nullptr) return std::unexpected(missing_key(inv, key));
    auto decoded = json::decode<T>(**found);
    if (!decoded) return std::unexpected(invalid_args(inv.command, key, decoded.error()));
    return std::move(*decoded);
  }
};

// An optional argument: absent or null → nullopt.
template <class T>
struct ArgReader<std::optional<T>> {
  [[nodiscard]] static std::expected<std::optional<T>, std::string> read(const fw::Invocation& inv, std::string_view key) {
    auto found = lookup(inv, key);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found == nullptr || (*found)->is_null()) return std::optional<T>{};
    auto decoded = json::decode<T>(**found);
    if (!decoded) return std::unexpected(invalid_args(inv.command, key, decoded.error()));
    return std::optional<T>(std::move(*decoded));
  }
};

// The call's frame channel, named by the argument (normally "onFrame").
template <>
struct ArgReader<fw::Channel> {
  [[nodiscard]] static std::expected<fw::Channel, std::string> read(const fw::Invocation& inv, std::string_view key) {
    auto found = lookup(inv, key);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found == nullptr) return std::unexpected(missing_key(inv, key));
    std::optional<fw::Channel> channel = inv.open_channel ? inv.open_channel(**found) : std::nullopt;
    if (!channel) return std::unexpected(invalid_args(inv.command, key, "invalid channel value"));
    return std::move(*channel);
  }
};

template <class... T, std::size_t... I>
[[nodiscard]] std::expected<std::tuple<T...>, std::string> read_args_at(const fw::Invocation& inv,
                                                           const std::array<std::string_view, sizeof...(T)>& keys,
                                                           std::index_sequence<I...>) {
  std::tuple<std::optional<T>...> values;
  std::string error;
  const bool all = ([&] {
    auto read = ArgReader<T>::read(inv, keys[I]);
    if (!read) {
      error = std::move(read.error());
      return false;
    }
    std::get<I>(values).emplace(std::move(*read));
    return true;
  }() && ...);
  if (!all) return std::unexpected(std::move(error));
  return std::tuple<T...>(std::move(*std::get<I>(values))...);
}

}  // namespace detail

// Every named argument of a command, read in order, or the error of the first one that fails. A type
// std::optional<T> may be absent or null; fw::Channel is the call's frame channel under that key.
//   auto args = read_args<std::string, std::optional<std::string>>(inv, "token", "refreshToken");
template <class... T, class... K>
  requires(sizeof...(T) == sizeof...(K))
[[nodiscard]] std::expected<std::tuple<T...>, std::string> read_args(const fw::Invocation& inv, const K&... keys) {
  const std::array<std::string_view, sizeof...(T)> names{std::string_view(keys)...};
  return detail::read_args_at<T...>(inv, names, std::index_sequence_for<T...>{});
}

// A raw-byte call's body (nullopt for a JSON call) and its "x-corvanelle-upload" header.
struct RawCall {
  std::optional<std::string> bytes;
  std::optional<std::string> header;
};

// Moves the body out of the call.
inline RawCall raw_body(fw::Invocation& inv) {
  RawCall out;
  if (auto* raw = std::get_if<fw::RawBody>(&inv.payload)) {
    out.bytes = std::move(raw->bytes);
    if (auto it = raw->headers.find("x-corvanelle-upload"); it != raw->headers.end()) out.header = it->second;
  }
  return out;
}

namespace detail {

template <class T>
[[nodiscard]] fw::CommandResult answer_value(T value) {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    return fw::ok(std::move(value));
  } else if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
    return fw::ok_ordered(value);
  } else if constexpr (std::is_same_v<T, fw::RawBytes> || std::is_same_v<T, json::Text>) {
    return fw::CommandResult(fw::Reply(std::move(value)));
  } else if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T> || std::is_convertible_v<T, std::string>) {
    return fw::ok(nlohmann::json(std::move(value)));
  } else {
    // Records and whatever holds them: written with their members in declared order.
    return fw::CommandResult(fw::Reply(fw::JsonText{json::write(value)}));
  }
}

template <class E>
nlohmann::json error_value(const E& error) {
  if constexpr (std::is_convertible_v<E, std::string>) {
    return nlohmann::json(std::string(error));
  } else {
    // The subsystem's error object, through its to_json (found by its namespace).
    auto rendered = to_json(error);
    if constexpr (std::is_same_v<decltype(rendered), nlohmann::json>)
      return rendered;
    else
      return nlohmann::json::parse(rendered.dump());
  }
}

}  // namespace detail

// A command's answer from its outcome: the value as JSON (null for none), or the error as the front end
// receives it (a subsystem's error object, or a plain message string).
template <class T, class E>
[[nodiscard]] fw::CommandResult to_result(std::expected<T, E> outcome) {
  if (!outcome) return fw::fail(detail::error_value(outcome.error()));
  if constexpr (std::is_void_v<T>) {
    return fw::ok();
  } else if constexpr (json::is_optional<T>::value) {
    if (!*outcome) return fw::ok();
    return detail::answer_value(std::move(**outcome));
  } else {
    return detail::answer_value(std::move(*outcome));
  }
}

}  // namespace corvanelle::app
