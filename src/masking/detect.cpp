#include "masking/detect.hpp"

namespace corvanelle::masking {

std::vector<Detection> detect_turkish(std::string_view text, std::span<const CountryRecognizer> countries,
                                      std::int64_t today_days) {
  return {};
}

}  // namespace corvanelle::masking
