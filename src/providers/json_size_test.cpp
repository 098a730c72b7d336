// JSON byte sizes are the compact text's bytes.
#include "providers/json_size.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sivo::providers {
namespace {

TEST(JsonByteSize, CountsCompactTextBytes) {
  using nlohmann::json;
  EXPECT_EQ(json_byte_size(json()), 4u);                          // null
  EXPECT_EQ(json_byte_size(json("abc")), 5u);                     // quotes included
  EXPECT_EQ(json_byte_size(json("\xC3\xA9")), 4u);                // bytes, not characters
  EXPECT_EQ(json_byte_size(json{{"b", 1}, {"a", {1, 2}}}), 17u);  // {"a":[1,2],"b":1}
  EXPECT_EQ(json_byte_size(json("line\n")), 8u);                  // the escape is two bytes
  EXPECT_EQ(json_byte_size(json("\xFF")), 5u);                    // written as U+FFFD (3 bytes)
}

}  // namespace
}  // namespace sivo::providers
