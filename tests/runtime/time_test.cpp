/*
 * Tests the ISO 8601 UTC formatting of time points and the injectable clock that utc_now_iso8601,
 * steady_now and system_now read. ScopedFakeClock freezes both clocks until moved by hand. An
 * inner fake hides the outer one for its scope, and the outer one is back afterwards. Formatting
 * covers padding and signs of years outside four digits, leap days, and rounding down to the
 * second on both sides of the epoch.
 */
#include "runtime/time.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/clock.hpp"

namespace corvanelle::runtime {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

TEST(Time, FormatIso8601Utc) {
  struct Case {
    const char* name;
    sys_seconds time;
    const char* expected;
  };
  // Years below 1000 are zero-padded to four digits, years above 9999 carry a plus sign, and
  // negative years a minus sign.
  const Case cases[] = {
      {"epoch", sys_seconds{0s}, "1970-01-01T00:00:00Z"},
      {"ordinary", sys_days{2026y / December / 14} + 10h + 12min + 21s, "2026-12-14T10:12:21Z"},
      {"leap day", sys_days{2024y / February / 29} + 23h + 59min + 59s, "2024-02-29T23:59:59Z"},
      {"day after a leap day", sys_days{2024y / March / 1}, "2024-03-01T00:00:00Z"},
      {"century leap day", sys_days{2000y / February / 29} + 1s, "2000-02-29T00:00:01Z"},
      {"end of a year", sys_days{1999y / December / 31} + 23h + 59min + 59s, "1999-12-31T23:59:59Z"},
      {"before the epoch", sys_seconds{-1s}, "1969-12-31T23:59:59Z"},
      {"three-digit year", sys_days{999y / January / 2} + 3h + 4min + 5s, "0999-01-02T03:04:05Z"},
      {"two-digit year", sys_days{42y / July / 9}, "0042-07-09T00:00:00Z"},
      {"year zero", sys_days{0y / March / 1}, "0000-03-01T00:00:00Z"},
      {"last four-digit second", sys_days{9999y / December / 31} + 86399s, "9999-12-31T23:59:59Z"},
      {"five-digit year", sys_days{10000y / January / 1}, "+10000-01-01T00:00:00Z"},
      {"negative year", sys_days{year{-1} / January / 1}, "-0001-01-01T00:00:00Z"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_iso8601_utc(c.time), c.expected);
  }
  // Finer clocks round down to the second, also before the epoch.
  EXPECT_EQ(format_iso8601_utc(system_clock::time_point{} + 1999ms), "1970-01-01T00:00:01Z");
  // Rounding is toward earlier time, not toward zero: 1 ms before the epoch prints the previous
  // second.
  EXPECT_EQ(format_iso8601_utc(system_clock::time_point{} - 1ms), "1969-12-31T23:59:59Z");
}

TEST(Time, UtcNowUsesInjectableClock) {
  {
    // Worked: 21.9 s prints as :21, and after 100 ms the time is exactly 22 s and prints :22.
    ScopedFakeClock clock(sys_days{2026y / December / 14} + 10h + 12min + 21s + 900ms);
    EXPECT_EQ(utc_now_iso8601(), "2026-12-14T10:12:21Z");
    clock.advance(100ms);
    EXPECT_EQ(utc_now_iso8601(), "2026-12-14T10:12:22Z");
    {
      ScopedFakeClock inner(sys_days{2001y / January / 1});
      EXPECT_EQ(utc_now_iso8601(), "2001-01-01T00:00:00Z");
    }
    // The outer fake keeps its own advanced time once the inner one is gone.
    EXPECT_EQ(utc_now_iso8601(), "2026-12-14T10:12:22Z");
    // A wall clock set before the epoch is clamped to it, never printed as 1969.
    clock.set_system(system_clock::time_point{} - 1s);
    EXPECT_EQ(utc_now_iso8601(), "1970-01-01T00:00:00Z");
    clock.set_system(sys_days{1900y / January / 1});
    EXPECT_EQ(utc_now_iso8601(), "1970-01-01T00:00:00Z");
  }
  // Without a fake, the real clock: a plausible current year.
  EXPECT_GE(utc_now_iso8601(), "2024");
}

TEST(Clock, FakeClockMovesOnlyByHand) {
  ScopedFakeClock clock;
  const auto steady0 = steady_now();
  const auto system0 = system_now();
  // The sleep shows that real time passing moves neither faked clock.
  std::this_thread::sleep_for(2ms);
  EXPECT_EQ(steady_now(), steady0);
  EXPECT_EQ(system_now(), system0);
  clock.advance(90s);
  EXPECT_EQ(steady_now() - steady0, 90s);
  EXPECT_EQ(system_now() - system0, 90s);
  clock.advance(-5s);  // a steady clock never goes back
  EXPECT_EQ(steady_now() - steady0, 90s);
  clock.set_system(system0 - 1h);  // the wall clock may jump back; the steady one stays
  EXPECT_EQ(system_now(), system0 - 1h);
  EXPECT_EQ(steady_now() - steady0, 90s);
  // Other threads see the same fake.
  steady_clock::time_point seen;
  // The fake is seen from a new thread as well, so it is not kept per thread.
  std::thread([&] { seen = steady_now(); }).join();
  EXPECT_EQ(seen, steady0 + 90s);
}

}  // namespace
}  // namespace corvanelle::runtime
