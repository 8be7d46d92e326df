/*
 * Tracks, per window name, a page number and weak references to the channel states that page
 * opened. `page_ended` advances the number and closes every still-live channel. `open` compares
 * the caller's page number under the same mutex, so a channel for a page that has since ended
 * comes back already closed.
 */
#include "fw/channels.hpp"

#include <algorithm>

namespace corvanelle::fw {

// The caller holds mutex_. A window not seen before is created at page 0.
PageChannels::Window& PageChannels::window_locked(std::string_view window) {
  auto it = windows_.find(window);
  if (it == windows_.end()) it = windows_.emplace(std::string(window), Window{}).first;
  return it->second;
}

std::uint64_t PageChannels::current_page(std::string_view window) {
  std::lock_guard lock(mutex_);
  return window_locked(window).page;
}

void PageChannels::page_ended(std::string_view window) {
  std::vector<std::weak_ptr<Channel::State>> ended;
  {
    std::lock_guard lock(mutex_);
    auto& w = window_locked(window);
    ++w.page;
    ended.swap(w.channels);
  }
  // The channels are closed after the lock is released. Only each state's atomic flag is touched.
  for (auto& weak : ended)
    if (auto state = weak.lock()) state->closed.store(true, std::memory_order_release);
}

Channel PageChannels::open(std::string_view window, std::uint64_t page, Channel::Sink sink) {
  Channel channel(std::move(sink));
  std::lock_guard lock(mutex_);
  auto& w = window_locked(window);
  // Example: current_page gives 0, the page reloads so the number becomes 1, and then open(window,
  // 0) returns a closed channel that is not tracked.
  if (page != w.page) {
    channel.close();
    return channel;
  }
  // Channels whose calls have ended are dropped here, so a long-lived page does not collect them.
  std::erase_if(w.channels, [](const std::weak_ptr<Channel::State>& s) { return s.expired(); });
  w.channels.push_back(channel.watch());
  return channel;
}

std::size_t PageChannels::open_count(std::string_view window) {
  std::lock_guard lock(mutex_);
  auto& w = window_locked(window);
  return static_cast<std::size_t>(std::count_if(w.channels.begin(), w.channels.end(), [](const auto& s) {
    auto state = s.lock();
    return state && !state->closed.load(std::memory_order_acquire);
  }));
}

}  // namespace corvanelle::fw
