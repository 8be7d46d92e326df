/*
 * Checks the exact frame text inbox_frame_text writes for each inbox event: a "kind" string, then
 * a "data" object, with the item's keys written in sorted order ("b","a" becomes "a","b").
 */
#include "inbox/inbox.hpp"

#include <gtest/gtest.h>

namespace corvanelle::inbox {
namespace {

TEST(Inbox, FrameTexts) {
  EXPECT_EQ(inbox_frame_text(Created{nlohmann::json{{"b", 1}, {"a", 2}}}), R"({"kind":"created","data":{"item":{"a":2,"b":1}}})");
  EXPECT_EQ(inbox_frame_text(Updated{nullptr}), R"({"kind":"updated","data":{"item":null}})");
  EXPECT_EQ(inbox_frame_text(status_error(401)),
            R"({"kind":"error","data":{"code":"unauthorized","message":"Inbox stream returned HTTP 401."}})");
  EXPECT_EQ(inbox_frame_text(Done{}), R"({"kind":"done","data":{}})");
}

}  // namespace
}  // namespace corvanelle::inbox
