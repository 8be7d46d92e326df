// Compact JSON text: records with their members in declared order, held values with their members as held
// (ascending byte order of keys). Strings escape only '"', '\\' and control characters (\b \f \n \r \t, the
// rest as \u00xx); everything else, non-ASCII included, is written as it is.
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/decode.hpp"
#include "json/describe.hpp"

namespace corvanelle::json {

// A JSON value already written as compact text, handed on exactly as it is (answers whose member order
// matters, or that are written straight as text).
struct Text {
  std::string text;
  friend bool operator==(const Text&, const Text&) = default;
  friend bool operator==(const Text& a, std::string_view b) { return a.text == b; }
};

// A quoted JSON string. Bytes that are not UTF-8 are written as U+FFFD.
void write_string(std::string& out, std::string_view s);
// A double as the reader gives it back; NaN and infinities as null.
void write_double(std::string& out, double v);
void write_value(std::string& out, const nlohmann::json& v);
void write_value(std::string& out, const nlohmann::ordered_json& v);

template <class T>
void write_to(std::string& out, const T& v);

namespace detail {

template <class F, class C>
bool field_absent(const F& f, const C& obj) {
  using M = typename F::Type;
  const M& m = obj.*(f.member);
  if constexpr (is_optional<M>::value)
    return !m.has_value();
  else if constexpr (std::is_same_v<M, nlohmann::json>)
    return m.is_null();
  else
    return false;
}

template <class T>
void write_fields(std::string& out, const T& v, bool first) {
  for_each(Record<T>::fields, [&](const auto& f, auto) {
    if (f.omit_when_absent && field_absent(f, v)) return;
    if (!first) out.push_back(',');
    first = false;
    write_string(out, f.key);
    out.push_back(':');
    write_to(out, v.*(f.member));
  });
  if constexpr (record_has_rest<T>()) {
    const nlohmann::json& rest = v.*(Record<T>::rest);
    if (!rest.is_object()) return;
    for (auto it = rest.cbegin(); it != rest.cend(); ++it) {
      if (find_field<T>(it.key()) >= 0) continue;
      if (!first) out.push_back(',');
      first = false;
      write_string(out, it.key());
      out.push_back(':');
      write_value(out, it.value());
    }
  }
}

template <class T, std::size_t... I>
void write_tuple(std::string& out, const T& v, std::index_sequence<I...>) {
  out.push_back('[');
  ((I ? out.push_back(',') : void(), write_to(out, std::get<I>(v))), ...);
  out.push_back(']');
}

}  // namespace detail

template <class T>
void write_to(std::string& out, const T& v) {
  if constexpr (RecordType<T>) {
    out.push_back('{');
    detail::write_fields(out, v, true);
    out.push_back('}');
  } else if constexpr (UnionType<T>) {
    constexpr std::string_view content = detail::union_content<T>();
    detail::for_each(Union<T>::alternatives, [&](const auto& a, auto I) {
      if (v.index() != I) return;
      out.push_back('{');
      write_string(out, Union<T>::tag);
      out.push_back(':');
      write_string(out, a.tag);
      if constexpr (content.empty()) {
        detail::write_fields(out, std::get<I>(v), false);
      } else {
        out.push_back(',');
        write_string(out, content);
        out.push_back(':');
        write_to(out, std::get<I>(v));
      }
      out.push_back('}');
    });
  } else if constexpr (EnumType<T>) {
    for (const auto& [name, value] : Enum<T>::values) {
      if (value == v) {
        write_string(out, name);
        return;
      }
    }
    out += "null";
  } else if constexpr (std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>) {
    write_value(out, v);
  } else if constexpr (is_optional<T>::value) {
    if (v)
      write_to(out, *v);
    else
      out += "null";
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    write_double(out, static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    write_string(out, std::string_view(v));
  } else if constexpr (is_vector<T>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(',');
      first = false;
      write_to(out, e);
    }
    out.push_back(']');
  } else if constexpr (is_string_map<T>::value) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out.push_back(',');
      first = false;
      write_string(out, k);
      out.push_back(':');
      write_to(out, e);
    }
    out.push_back('}');
  } else if constexpr (is_tuple_like<T>::value) {
    detail::write_tuple(out, v, std::make_index_sequence<std::tuple_size_v<T>>{});
  } else {
    static_assert(sizeof(T) == 0, "no JSON writer for this type");
  }
}

// Compact text of a value.
template <class T>
std::string write(const T& v) {
  std::string out;
  write_to(out, v);
  return out;
}

// The value with its members in written order.
template <class T>
nlohmann::ordered_json to_ordered(const T& v) {
  return nlohmann::ordered_json::parse(write(v), nullptr, false);
}

// The value as the system holds values (members sorted by key).
template <class T>
nlohmann::json to_value(const T& v) {
  auto parsed = parse(write(v));
  return parsed ? std::move(*parsed) : nlohmann::json();
}

}  // namespace corvanelle::json
