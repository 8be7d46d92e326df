// UTC timestamps in ISO 8601 to the second: "2026-12-14T10:12:21Z".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace corvanelle::runtime {

// Formats a count of seconds since 1970-01-01T00:00:00Z (negative before it).
std::string format_iso8601_utc_seconds(std::int64_t seconds_since_epoch);

// Four-digit zero-padded year (a sign and at least four digits outside 0000..9999), zero-padded fields,
// seconds rounded down, trailing "Z".
template <class Duration>
std::string format_iso8601_utc(std::chrono::sys_time<Duration> time) {
  return format_iso8601_utc_seconds(std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count());
}

// The current UTC time (from the injectable clock) in the form above; a clock before 1970 gives the epoch.
std::string utc_now_iso8601();

}  // namespace corvanelle::runtime
