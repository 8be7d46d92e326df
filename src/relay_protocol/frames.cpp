#include "relay_protocol/frames.hpp"

#include "json/write.hpp"

namespace corvanelle::relay_protocol {

// The writer has no failure: strings that are not UTF-8 are written with replacement characters.
std::string write_c2s_frame(const C2S& frame) { return json::write(frame); }

std::expected<S2C, json::ReadError> read_s2c_frame(std::string_view text) { return json::decode_text<S2C>(text); }

}  // namespace corvanelle::relay_protocol
