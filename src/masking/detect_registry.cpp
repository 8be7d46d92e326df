// The process-wide entry point: the country registry built once, and today's date from the clock.
#include <chrono>

#include "masking/detect.hpp"

namespace corvanelle::masking {

std::int64_t detect_today_days() {
  const auto days = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  const auto n = days.time_since_epoch().count();
  return n < 0 ? 0 : static_cast<std::int64_t>(n);
}

std::vector<Detection> detect_turkish(std::string_view text, Findings findings) {
  static const std::vector<CountryRecognizer> registry = build_country_recognisers();
  return detect_turkish(text, registry, detect_today_days(), findings);
}

}  // namespace corvanelle::masking
