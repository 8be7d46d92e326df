#include "runtime/random.hpp"

#include <regex>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace corvanelle::runtime {
namespace {

TEST(Random, FillsEveryPieceOfLargeBuffers) {
  // Above getentropy's 256-byte limit: every piece must be filled, not only the first.
  for (std::size_t size : {0u, 1u, 255u, 256u, 257u, 1000u, 4096u}) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> buffer(size, 0);
    ASSERT_TRUE(fill_random(buffer));
    // A 64-byte window of all zeros has probability 2^-512.
    for (std::size_t at = 0; at + 64 <= size; at += 64) {
      bool any = false;
      for (std::size_t i = at; i < at + 64; ++i) any = any || buffer[i] != 0;
      EXPECT_TRUE(any) << "window at " << at;
    }
    EXPECT_EQ(random_bytes(size).size(), size);
  }
  EXPECT_NE(random_bytes(32), random_bytes(32));
  auto a = random_u64(), b = random_u64();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

TEST(Random, UuidV4Format) {
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = uuid_v4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace corvanelle::runtime
