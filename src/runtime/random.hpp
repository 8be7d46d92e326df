// Randomness from the operating system (getentropy).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace corvanelle::runtime {

// Fills `out` from the operating system's random source, in pieces of at most 256 bytes. False when the
// source reports a failure (the buffer's content is then unspecified).
bool fill_random(std::span<std::uint8_t> out);

// `count` random bytes. Keys, nonces and identifiers are made from these, so there is no weak fallback:
// if both the operating system's source and OpenSSL's generator fail, the process stops with a message.
std::string random_bytes(std::size_t count);

// Eight random bytes read as a native-endian unsigned integer; nullopt when the source fails.
std::optional<std::uint64_t> random_u64();

// A random version-4 UUID, lower-case and hyphenated ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx").
std::string uuid_v4();

}  // namespace corvanelle::runtime
