// The wording of decode errors: how a found value is described and how the messages are put together.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json/reader.hpp"

namespace corvanelle::json {

// The shortest text that reads back as the same double; a whole number keeps ".0"; exponent from 1e16 up
// and below 1e-5 ("1e16", "1.5e-7"). Only for finite values.
std::string format_double(double v);
void append_double(std::string& out, double v);

// Found parts: "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"abc\"", "sequence", "map".
std::string describe(const nlohmann::json& v);
std::string describe(const Number& n);
std::string describe_string(std::string_view s);
std::string describe_bool(bool b);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string unknown_field(std::string_view key, std::span<const std::string_view> known);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> known);

}  // namespace corvanelle::json
