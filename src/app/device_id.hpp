// The device id elected once per process by the front end.
#pragma once

#include <optional>
#include <string>

namespace corvanelle::app {

// Stores `candidate` if no id is elected yet; answers the elected id either way. Exactly one candidate
// is ever stored, also when several calls arrive together.
std::string elect_device_id(std::string candidate);

// The elected id, or nullopt while none is. Never blocks.
std::optional<std::string> elected_device_id();

}  // namespace corvanelle::app
