#include "chat/history/device_abilities.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sivo::chat {
namespace {

using nlohmann::json;

DeviceAbilities describe(const json& abilities, const json& devices) {
  return describe_device_abilities(&abilities, &devices);
}

TEST(AbilityTable, ParsedFromTheWindowScript) {
  const AbilityTable& table = ability_table();
  EXPECT_EQ(table.size(), 41U);
  EXPECT_EQ(table.at("tap_at"), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(table.at("swipe_screen"), (std::vector<std::string>{"x1", "y1", "x2", "y2"}));
  EXPECT_TRUE(table.at("battery").empty());
  EXPECT_EQ(table.at("install_media_pack"), (std::vector<std::string>{"id"}));

  const char* script =
      "x\nvar ABILITY = {\n"
      "    // a comment: skipped\n"
      "    open_app: { needs: [ \"app\" , \"\" ], native: true },\n"
      "    bad-name: { needs: [\"a\"] },\n"
      "    torch: { grant: 'x' },\n"
      "    no_colon\n"
      "  };\n    after: { needs: [\"z\"] },\n";
  const AbilityTable parsed = parse_ability_table(script);
  EXPECT_EQ(parsed, (AbilityTable{{"open_app", {"app"}}, {"torch", {}}}));
  EXPECT_TRUE(parse_ability_table("var ABILITY = {\n a: {}\n").empty());
  EXPECT_TRUE(parse_ability_table("nothing").empty());
}

TEST(DescribeDeviceAbilities, AbilitiesByNameOrObject) {
  const DeviceAbilities named = describe(json{"tap_at", "battery", " torch ", 5, "unknown_one"}, nullptr);
  ASSERT_EQ(named.abilities.size(), 4U);
  EXPECT_EQ(named.abilities[0].needs, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(named.abilities[2].name, "torch");
  EXPECT_EQ(named.abilities[2].needs, std::vector<std::string>{"on"});
  EXPECT_TRUE(named.abilities[3].needs.empty());
  EXPECT_EQ(
      render_device_abilities(named),
      "Device abilities this window can run, each with the one argument it takes in brackets: battery, torch "
      "[on], unknown_one.");

  const DeviceAbilities object =
      describe(json::array({{{"name", "scan"}, {"needs", {"code", 3, ""}}}, {{"name", "tap_at"}}}), nullptr);
  ASSERT_EQ(object.abilities.size(), 2U);
  EXPECT_EQ(object.abilities[0].needs, std::vector<std::string>{"code"});
  EXPECT_TRUE(object.abilities[1].needs.empty());  // objects never consult the table
  EXPECT_EQ(
      render_device_abilities(object),
      "Device abilities this window can run, each with the one argument it takes in brackets: scan [code], "
      "tap_at.");
}

TEST(DescribeDeviceAbilities, TextRuleAndLimits) {
  const std::string eighty(80, 'a');
  const std::string eighty_one(81, 'b');
  const std::string eighty_multibyte = [] {
    std::string s;
    for (int i = 0; i < 80; ++i) s += "\xC3\xA9";
    return s;
  }();
  const DeviceAbilities limits = describe(json{eighty, eighty_one, eighty_multibyte, "  "}, nullptr);
  ASSERT_EQ(limits.abilities.size(), 2U);
  EXPECT_EQ(limits.abilities[0].name, eighty);
  EXPECT_EQ(limits.abilities[1].name, eighty_multibyte);

  json seventy = json::array();
  for (int i = 0; i < 70; ++i) seventy.push_back("a" + std::to_string(i));
  const DeviceAbilities capped = describe(seventy, nullptr);
  ASSERT_EQ(capped.abilities.size(), 64U);
  EXPECT_EQ(capped.abilities.back().name, "a63");
}

TEST(DescribeDeviceAbilities, Devices) {
  json twenty = json::array();
  for (int i = 0; i < 20; ++i) twenty.push_back("d" + std::to_string(i));
  twenty[17] = json{{"name", "Late"}, {"self", true}, {"id", "x"}};
  const DeviceAbilities many = describe(nullptr, twenty);
  EXPECT_EQ(many.devices.size(), 16U);
  EXPECT_EQ(many.self_name, std::nullopt);

  const DeviceAbilities self =
      describe(nullptr, json::array({{{"name", "Phone"}, {"self", true}, {"id", 7}}}));
  EXPECT_EQ(self.self_name, "Phone");
  EXPECT_EQ(self.self_id, std::nullopt);
  EXPECT_EQ(self.devices, std::vector<std::string>{"Phone"});

  const DeviceAbilities mixed =
      describe(nullptr, json::array({"Laptop",
                                     {{"name", "TV"}, {"self", "true"}},
                                     3,
                                     {{"id", "n"}, {"self", true}},
                                     {{"name", "Tab"}, {"self", true}, {"id", "t1"}}}));
  EXPECT_EQ(mixed.devices, (std::vector<std::string>{"Laptop", "TV", "Tab"}));
  EXPECT_EQ(mixed.self_name, std::nullopt);  // the first entry marked self has no name
  EXPECT_EQ(mixed.self_id, "n");
}

TEST(RenderDeviceAbilities, SentenceNeedsAListableAbility) {
  const json devices = json{"Phone", "Laptop", "TV"};
  EXPECT_EQ(render_device_abilities(describe(json{"tap_at"}, devices)), std::nullopt);
  EXPECT_EQ(render_device_abilities(describe(json::array(), devices)), std::nullopt);
  EXPECT_EQ(
      render_device_abilities(describe(json{"battery", "tap_at"}, devices)),
      "Device abilities this window can run, each with the one argument it takes in brackets: battery. The "
      "person's devices: Phone, Laptop, TV.");
  EXPECT_EQ(render_device_abilities(describe_device_abilities(nullptr, nullptr)), std::nullopt);
}

}  // namespace
}  // namespace sivo::chat
