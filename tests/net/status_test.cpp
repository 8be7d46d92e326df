#include "net/status.hpp"

#include <gtest/gtest.h>

namespace corvanelle::net {
namespace {

TEST(StatusText, CodeAndReasonPhrase) {
  struct Case {
    std::uint16_t status;
    const char* text;
  };
  const Case cases[] = {
      {200, "200 OK"},
      {302, "302 Found"},
      {401, "401 Unauthorized"},
      {404, "404 Not Found"},
      {418, "418 I'm a teapot"},
      {599, "599 <unknown status code>"},
      {99, "099 <unknown status code>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(status_text(c.status), c.text);
  }
}

}  // namespace
}  // namespace corvanelle::net
