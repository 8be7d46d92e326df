// The frame channels of every page a host shows, so that they close together when their page goes away.
//
// A page is one document load in one window: reloading it, navigating away or destroying the window ends it
// (`page_ended`), which closes every channel it opened. A stream that sends on a closed channel learns that
// its page is gone and ends. A channel opened for a page that has already ended is closed from the start.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fw/invocation.hpp"

namespace corvanelle::fw {

class PageChannels {
 public:
  // The number of the page now shown in `window` (0 until its first page ends).
  std::uint64_t current_page(std::string_view window);
  // The page shown in `window` ends: its channels close, and the next page gets the next number.
  void page_ended(std::string_view window);
  // A channel of page `page` of `window` delivering frames to `sink`.
  Channel open(std::string_view window, std::uint64_t page, Channel::Sink sink);
  // Open channels of `window` (test and diagnostics).
  std::size_t open_count(std::string_view window);

 private:
  struct Window {
    std::uint64_t page = 0;
    std::vector<std::weak_ptr<Channel::State>> channels;
  };
  Window& window_locked(std::string_view window);

  std::mutex mutex_;
  std::map<std::string, Window, std::less<>> windows_;
};

}  // namespace corvanelle::fw
