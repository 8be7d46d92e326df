// A one-shot wake-up for a single suspended coroutine, safe to trigger from any thread.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

namespace corvanelle::runtime::detail {

// Capacity 1: a wake that arrives before the wait starts is kept for it.
using WakeChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

inline void wake(WakeChannel& channel) { channel.try_send(boost::system::error_code{}); }

}  // namespace corvanelle::runtime::detail
