#include "core/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sivo {
namespace {

TEST(Json, DumpIsCompactAndReplacesInvalidUtf8) {
  nlohmann::json v = {{"b", 1}, {"a", {true, nullptr, "x y"}}};
  EXPECT_EQ(dump_json(v), R"({"a":[true,null,"x y"],"b":1})");
  // A lone continuation byte and a cut-off sequence each become U+FFFD instead of a throw.
  EXPECT_EQ(dump_json(nlohmann::json("ok\x80-\xE2\x82")), "\"ok\xEF\xBF\xBD-\xEF\xBF\xBD\"");
}

TEST(Json, ParseAcceptsAndRejects) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"a":[1,2]})", true}, {" [] ", true},   {"42", true},
      {R"("s")", true},         {"", false},      {"{", false},
      {"[1,]", false},          {"{} {}", false}, {"\"\xFF\"", false},
      {"[1e400]", false},
  };
  for (const auto& c : cases) {
    auto r = parse_json(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << "text='" << c.text << "'";
    if (!c.ok && !r) {
      EXPECT_TRUE(r.error().message.find("parse error") != std::string::npos ||
                  r.error().message.find("number overflow") != std::string::npos)
          << r.error().message;
    }
  }
  EXPECT_EQ(parse_json(R"({"a":[1,2]})").value()["a"][1], 2);
}

}  // namespace
}  // namespace sivo
