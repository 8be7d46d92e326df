#include <gtest/gtest.h>

#include "net/http.hpp"

namespace corvanelle::net {
namespace {

// What error texts and log lines write of a URL: scheme, host, port and path, never its user info, query or
// fragment; text that is not a URL keeps what comes before a query or fragment.
TEST(RedactUrl, KeepsSchemeHostPortAndPath) {
  struct Case {
    const char* url;
    const char* shown;
  };
  const Case cases[] = {
      {"http://127.0.0.1:3000/mcp", "http://127.0.0.1:3000/mcp"},
      {"http://host/mcp?api_key=K", "http://host/mcp"},
      {"https://host:8443/a/b?x=1&token=K#frag", "https://host:8443/a/b"},
      {"http://user:pass@host:81/mcp", "http://host:81/mcp"},
      {"http://user@host", "http://host"},
      {"http://a@b:p@ss@host/x?k=K", "http://host/x"},
      {"http://host#secret", "http://host"},
      {"http://host?key=a/b@c", "http://host"},
      {"http://[::1]:9/p?q", "http://[::1]:9/p"},
      {"/messages?sessionId=K", "/messages"},
      {"not a url?key=K", "not a url"},
      {"//[bad", "//[bad"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(redact_url(c.url), c.shown);
  }
}

}  // namespace
}  // namespace corvanelle::net
