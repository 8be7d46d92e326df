/*
 * Decodes a record that lacks two of its four required fields, which fails naming the first
 * missing one at the text's end, column 19, and round-trips a list holding null through decode and
 * write.
 */
#include <gtest/gtest.h>
#include "json/decode.hpp"
#include "json/write.hpp"
namespace j = corvanelle::json;
struct ButtonRect { double right, top, width, height; };
template <> struct j::Record<ButtonRect> {
  static constexpr std::string_view name = "ButtonRect";
  static constexpr auto fields = std::make_tuple(j::field("right", &ButtonRect::right), j::field("top", &ButtonRect::top),
    j::field("width", &ButtonRect::width), j::field("height", &ButtonRect::height));
};
TEST(Smoke, Basic) {
  auto r = j::decode_text<ButtonRect>(R"({"top":1,"width":2})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "missing field `right` at line 1 column 19");
  auto v = j::decode_text<std::vector<std::optional<int>>>("[1,null,3]");
  ASSERT_TRUE(v);
  EXPECT_EQ(j::write(*v), "[1,null,3]");
}
