// Whether a host is this machine: the one judgement behind the clients' resolve seams, the relay's rule for
// a plain-text socket and the sign-in's address policy. The callers differ only in which spellings they take
// besides the loopback addresses themselves.
#pragma once

#include <string_view>

namespace corvanelle::net {

enum class LoopbackNames {
  // 127.0.0.0/8 and ::1 written as addresses (an IPv6 one with or without its brackets), nothing else: the
  // target of a resolve seam, which is connected to as it is written.
  addresses,
  // Those, and "localhost" in any case: a host that the URL parser has already normalised.
  localhost,
  // Those, names under ".localhost" and 127.0.0.0/8 written as an IPv4-mapped IPv6 address: every spelling
  // that reaches this machine, as the sign-in's address policy judges a (normalised) host.
  every_spelling,
};

// True when `host` (no port) names this machine under the rule of `names`.
bool is_loopback_host(std::string_view host, LoopbackNames names);

}  // namespace corvanelle::net
