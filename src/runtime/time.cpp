#include "runtime/time.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "runtime/clock.hpp"

namespace corvanelle::runtime {

namespace {

// Days since 1970-01-01 to a proleptic Gregorian civil date (valid for the whole int64 day range we
// can reach from seconds).
struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<std::uint64_t>(z - era * 146097);
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {y + (m <= 2), m, d};
}

}  // namespace

std::string format_iso8601_utc_seconds(std::int64_t seconds) {
  constexpr std::int64_t per_day = 86400;
  std::int64_t days = seconds / per_day;
  std::int64_t rest = seconds % per_day;
  if (rest < 0) {
    rest += per_day;
    --days;
  }
  const Civil c = civil_from_days(days);
  const auto hh = rest / 3600, mm = rest / 60 % 60, ss = rest % 60;
  std::string year;
  if (c.year >= 0 && c.year <= 9999) {
    year = fmt::format("{:04}", c.year);
  } else if (c.year > 9999) {
    year = fmt::format("+{}", c.year);
  } else {
    year = fmt::format("-{:04}", -c.year);
  }
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, c.month, c.day, hh, mm, ss);
}

std::string utc_now_iso8601() {
  // A wall clock set before the epoch reads as the epoch itself.
  return format_iso8601_utc(std::max(system_now(), std::chrono::system_clock::time_point{}));
}

}  // namespace corvanelle::runtime
