// The frame channels of a page close together when the page goes away.
#include "fw/channels.hpp"

#include <gtest/gtest.h>

namespace fw = corvanelle::fw;

TEST(PageChannels, APageTakesItsChannelsWithIt) {
  fw::PageChannels pages;
  std::vector<std::string> main_frames, menubar_frames;
  const auto page = pages.current_page("main");
  auto a = pages.open("main", page, [&](const std::string& f) { main_frames.push_back(f); });
  auto b = pages.open("main", page, [&](const std::string& f) { main_frames.push_back(f); });
  auto other = pages.open("menubar", pages.current_page("menubar"), [&](const std::string& f) { menubar_frames.push_back(f); });
  EXPECT_TRUE(a.send_text("1"));
  EXPECT_EQ(pages.open_count("main"), 2u);

  pages.page_ended("main");  // a reload
  EXPECT_FALSE(a.send_text("2")) << "a stream learns at its next frame that its page is gone";
  EXPECT_FALSE(b.send(nlohmann::json(3)));
  EXPECT_TRUE(a.closed() && b.closed());
  EXPECT_TRUE(other.send_text("4")) << "another window's page lives on";
  EXPECT_EQ(main_frames, std::vector<std::string>{"1"});
  EXPECT_EQ(menubar_frames, std::vector<std::string>{"4"});

  // A call of the old page that opens its channel only now gets a closed one; the new page's are open.
  auto late = pages.open("main", page, [&](const std::string& f) { main_frames.push_back(f); });
  EXPECT_FALSE(late.send_text("5"));
  auto fresh = pages.open("main", pages.current_page("main"), [&](const std::string& f) { main_frames.push_back(f); });
  EXPECT_TRUE(fresh.send_text("6"));
  EXPECT_EQ(main_frames, (std::vector<std::string>{"1", "6"}));

  // Channels whose calls have ended are not kept.
  {
    auto done = pages.open("main", pages.current_page("main"), [](const std::string&) {});
  }
  EXPECT_EQ(pages.open_count("main"), 1u);
}
