#include "background/world_sense.h"

#include <gtest/gtest.h>

namespace sivo::background {
namespace {

WorldSenseSnapshot snap_of(std::optional<uint8_t> disk, std::vector<uint16_t> lanes,
                           Connectivity::State net = Connectivity::State::unknown,
                           std::vector<std::string> headlines = {}) {
  WorldSenseSnapshot s;
  s.hour = 9;
  s.disk_pct = disk;
  s.mem_pct = 50;
  s.lanes_up = std::move(lanes);
  s.connectivity = {net, net == Connectivity::State::online ? 20u : 0u};
  s.headlines = std::move(headlines);
  s.headline_hash = headline_hash(s.headlines);
  return s;
}

std::vector<std::string> kinds(const std::vector<SituationEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.kind + ": " + e.detail);
  return out;
}

TEST(WorldSense, ChangesBetweenTwoSnapshotsBecomeSituationEvents) {
  using S = Connectivity::State;
  struct Case {
    WorldSenseSnapshot before;
    WorldSenseSnapshot after;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {snap_of(89, {8080}), snap_of(90, {8080}), {"disk_pressure: root disk crossed 90% (90%)"}},
      {snap_of(90, {8080}), snap_of(89, {8080}), {"disk_recovered: root disk back under 90% (89%)"}},
      {snap_of(95, {8080}), snap_of(95, {8080}), {}},
      {snap_of(10, {8080, 8081}), snap_of(10, {8081}), {"lane_down: model lane :8080 stopped answering"}},
      {snap_of(10, {8081}), snap_of(10, {8080, 8081}), {"lane_up: model lane :8080 is back"}},
      {snap_of(10, {}, S::offline), snap_of(10, {}, S::online), {"back_online: internet back (20 ms)"}},
      {snap_of(10, {}, S::online, {"a"}),
       snap_of(10, {}, S::offline),
       {"went_offline: internet unreachable"}},
      {snap_of(10, {}, S::online, {"a", "b"}), snap_of(10, {}, S::online, {"a", "b"}), {}},
      {snap_of(10, {}, S::online, {"a", "b"}),
       snap_of(10, {}, S::online, {"a", "c"}),
       {"news_pulse: fresh headlines: a | c"}},
      {snap_of(10, {}, S::unknown), snap_of(10, {}, S::online, {"a"}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(kinds(diff_world_sense(c.before, c.after)), c.events);
  EXPECT_TRUE(diff_world_sense(std::nullopt, snap_of(95, {8080})).empty())
      << "the first snapshot has nothing to compare";
  WorldSenseSnapshot high = snap_of(10, {});
  high.mem_pct = 93;
  EXPECT_EQ(kinds(diff_world_sense(snap_of(10, {}), high)),
            std::vector<std::string>{"memory_pressure: system memory at 93%"});
}

TEST(WorldSense, TheSummaryNamesWhatTheSnapshotHolds) {
  EXPECT_EQ(summarize_world_sense(snap_of(41, {}, Connectivity::State::online)),
            "09h local \xC2\xB7 disk 41% \xC2\xB7 mem 50% \xC2\xB7 online 20ms");
  WorldSenseSnapshot bare;
  bare.hour = 23;
  bare.connectivity.state = Connectivity::State::offline;
  EXPECT_EQ(summarize_world_sense(bare), "23h local \xC2\xB7 OFFLINE");
}

TEST(WorldSense, FeedTitlesAndMemoryReadingsAreParsed) {
  const std::string rss =
      "<rss><channel><title>World</title><item><title><![CDATA[ First story ]]></title></item>"
      "<item><title>Second</title></item><item><title>Second</title></item><item><title></title></item>"
      "<item><title>Third</title></item><item><title>Fourth</title></item></channel></rss>";
  EXPECT_EQ(feed_headlines(rss, 3), (std::vector<std::string>{"First story", "Second", "Third"}));
  EXPECT_EQ(feed_headlines(std::string("<title>") + std::string(200, 'x'), 3).size(), 0u);
  EXPECT_NE(headline_hash({"a", "b"}), headline_hash({"a", "c"}));
  EXPECT_EQ(headline_hash({}), 0x14650fb0739d0383ULL);
  EXPECT_EQ(memory_use_pct("MemTotal:  1000 kB\nMemFree: 10 kB\nMemAvailable:  250 kB\n"), 75);
  EXPECT_EQ(memory_use_pct("MemTotal: 0 kB\n"), std::nullopt);
  EXPECT_EQ(memory_use_pct(""), std::nullopt);
}

}  // namespace
}  // namespace sivo::background
