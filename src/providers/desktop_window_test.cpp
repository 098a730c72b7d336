// JSON form of window entries: signed positions and the keys present only when known.
#include "providers/desktop_window.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json.h"

namespace sivo::providers {
namespace {

TEST(WindowEntryToJson, WritesGeometryAndOnlyKnownFlags) {
  DesktopWindow w{"0x3a00007", "Editor", "code", 2, 1280, 720, -1920, 15, std::nullopt, std::nullopt};
  EXPECT_EQ(dump_json(window_entry_to_json(w)),
            R"({"class":"code","depth":2,"geometry":{"height":720,"width":1280,"x":-1920,"y":15},)"
            R"("id":"0x3a00007","title":"Editor"})");

  w.viewable = false;
  w.accepts_input = true;
  auto j = window_entry_to_json(w);
  EXPECT_EQ(j["viewable"], false);
  EXPECT_EQ(j["accepts_input"], true);

  w.accepts_input.reset();
  j = window_entry_to_json(w);
  EXPECT_TRUE(j.contains("viewable"));
  EXPECT_FALSE(j.contains("accepts_input"));
}

TEST(WindowEntryToJson, KeepsExtremeNumbers) {
  DesktopWindow w;
  w.width = 4294967295u;
  w.x = -2147483647 - 1;
  w.depth = 18446744073709551615ull;
  auto j = window_entry_to_json(w);
  EXPECT_EQ(j["geometry"]["width"].get<uint64_t>(), 4294967295u);
  EXPECT_EQ(j["geometry"]["x"].get<int64_t>(), -2147483648LL);
  EXPECT_EQ(j["depth"].get<uint64_t>(), 18446744073709551615ull);
}

}  // namespace
}  // namespace sivo::providers
