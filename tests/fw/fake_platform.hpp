// Test double of the GUI backend: windows are records, every call is logged in order.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fw/platform.hpp"

namespace corvanelle::fake {

struct FakeWindow {
  bool visible = false;
  std::optional<double> scale;
  double x = 0, y = 0;
};

struct Platform {
  std::map<std::string, FakeWindow, std::less<>> windows;
  std::optional<fw::PhysicalPoint> cursor;
  std::vector<fw::Monitor> monitors;
  std::vector<std::string> calls;  // "show main", "emit corvanelle://window-shown null", ...
  std::optional<int> exit_code;
};

Platform& platform();
void reset();

}  // namespace corvanelle::fake
