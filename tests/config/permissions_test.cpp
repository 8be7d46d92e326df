/*
 * Checks the permission helpers: the ACL error message, the allow and deny permission names built
 * from a command name with underscores turned into hyphens, and the opener's URL check for http,
 * https, mailto and tel, with the scheme's case ignored.
 */
#include "config/permissions.hpp"

#include <string>

#include <gtest/gtest.h>

namespace corvanelle::config {
namespace {

TEST(Permissions, TextsAndNames) {
  EXPECT_EQ(acl_error("chat_stream"), "Command chat_stream not allowed by ACL");
  EXPECT_EQ(acl_error("plugin:dialog|save"), "Command plugin:dialog|save not allowed by ACL");
  // For example, "chat_stream" becomes "allow-chat-stream".
  EXPECT_EQ(allow_permission("chat_stream"), "allow-chat-stream");
  EXPECT_EQ(deny_permission("window_maximize_button_rect"), "deny-window-maximize-button-rect");
}

TEST(Permissions, OpenerScope) {
  struct Case {
    const char* url;
    bool allowed;
  };
  // http and https need "://", so "https:/x" fails, while mailto and tel need only the colon. A
  // bare "mailto" and the file, ftp, javascript and empty URLs are refused.
  const Case cases[] = {
      {"https://example.com/a", true}, {"http://example.com", true}, {"mailto:a@b.c", true},
      {"tel:+123", true},              {"file:///etc/passwd", false}, {"https:/x", false}, {"mailto", false}, {"javascript:alert(1)", false},
      {"HTTPS://example.com", true},  {"ftp://x", false},            {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(opener_url_allowed(c.url), c.allowed);
  }
}

}  // namespace
}  // namespace corvanelle::config
