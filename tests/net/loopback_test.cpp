#include "net/loopback.hpp"

#include <gtest/gtest.h>

namespace corvanelle::net {
namespace {

// Each rule takes what the narrower one takes, and more: names for `localhost`, other spellings of this
// machine for `every_spelling`. Nothing else is this machine under any rule.
TEST(Loopback, EachRuleTakesItsSpellings) {
  struct Case {
    const char* host;
    bool addresses, localhost, every_spelling;
  };
  const Case cases[] = {
      {"127.0.0.1", true, true, true},
      {"127.255.0.9", true, true, true},
      {"::1", true, true, true},
      {"[::1]", true, true, true},
      {"[0:0:0:0:0:0:0:1]", true, true, true},
      {"localhost", false, true, true},
      {"LocalHost", false, true, true},
      {"[localhost]", false, true, true},
      {"app.localhost", false, false, true},
      {".localhost", false, false, true},
      {"::ffff:127.0.0.1", false, false, true},
      {"[::ffff:7f00:2]", false, false, true},
      {"128.0.0.1", false, false, false},
      {"10.0.0.1", false, false, false},
      {"0.0.0.0", false, false, false},
      {"::", false, false, false},
      {"::ffff:10.0.0.1", false, false, false},
      {"localhost.example", false, false, false},
      {"notlocalhost", false, false, false},
      {"127.0.0.1:80", false, false, false},
      {"[::1", false, false, false},
      {"", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(is_loopback_host(c.host, LoopbackNames::addresses), c.addresses);
    EXPECT_EQ(is_loopback_host(c.host, LoopbackNames::localhost), c.localhost);
    EXPECT_EQ(is_loopback_host(c.host, LoopbackNames::every_spelling), c.every_spelling);
  }
}

}  // namespace
}  // namespace corvanelle::net
