// The scripts the framework puts into its web views, and the calls by which it delivers frames and events.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvanelle::fw {

// The page's API (window.__CORVANELLE__), for the app-origin top frame only; it carries the per-launch key.
std::string bridge_script(std::string_view key);

// Runs in the private script world of every frame: an app-origin document inside a frame stops loading and
// is emptied before any of its scripts run, and the native side is told through the private message handler.
std::string nested_frame_script();
inline constexpr std::string_view private_world = "corvanelle-private";
inline constexpr std::string_view private_handler = "corvanelle";

// JavaScript that hands one frame to channel `id` of the page.
std::string frame_js(std::int64_t id, const nlohmann::json& frame);
// The same for a frame already written as compact JSON text.
std::string frame_text_js(std::int64_t id, std::string json_text);
// JavaScript that hands one app event, its payload written as compact JSON text, to the page's listeners.
std::string event_js(std::string_view event, std::string payload_json);

}  // namespace corvanelle::fw
