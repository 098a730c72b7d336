// The application control map over a real memory store: condensed from the evidence, stored per
// application and account, and handed back to the next look at the same application.
#include "operator/tools/app_control_map.h"

#include <gtest/gtest.h>

#include "core/env.h"
#include "db/testing/db_fixtures.h"

namespace sivo::operator_ {
namespace {

using nlohmann::json;

json window_evidence(const std::string& title, std::optional<json> resources = std::nullopt) {
  json app = {{"primary_app_window", {{"title", title}, {"class", "modeler Modeler"}, {"id", "0x1"}}},
              {"app_menu_probe_actions", json::array({1, 2, 3, 4, 5})},
              {"actionable_menu_rows", json::array()},
              {"visible_menu_like_overlays", json::array()}};
  if (resources) app["resource_evidence"] = *resources;
  return {{"app_control_evidence", app}};
}

TEST(AppControlMap, TheMapCondensesTheEvidenceAndItsSummaryNamesWhatASearchShouldFind) {
  const json resources = {
      {"translator_formats", json::array({{{"ext", "stl"}}, {{"label", "no ext"}}, {{"ext", "obj"}}})},
      {"automation_command_sequence", json::array({{{"id", "mesh.cube"}}, {{"label", "Add sphere"}}})},
      {"text_command_routes", json::array({{{"route", "console"}}})},
      {"creation_controls", json::array({{{"label", "Cube"}}})},
      {"native_asset_items", json::array({{{"name", "Chair"}}})},
      {"app_roots", json::array({"/opt/a", "/opt/b", "/opt/c", "/opt/d", "/opt/e"})}};
  const json e = window_evidence("Castle - Modeler", resources)["app_control_evidence"];
  const json map = desktop_app_control_map(e);
  EXPECT_EQ(map["schema"], "sivo.desktop_app_control_map.v1");
  EXPECT_EQ(map["app_menu_probe_actions"].size(), 4u);
  EXPECT_EQ(map["app_roots"].size(), 4u);
  EXPECT_EQ(map["known_control_strategy"].size(), 7u);
  const std::string summary = desktop_app_control_map_summary(map);
  EXPECT_TRUE(summary.starts_with(
      "Desktop app control map v1. app_fingerprint=" + map["app_fingerprint"].get<std::string>() +
      "; identity_terms=modeler castle;"))
      << summary;
  for (const char* part : {"; export_formats=stl,obj;", "; automation_terms=mesh.cube,Add sphere;",
                           "; text_command_routes=console;", "; creation_controls=Cube;",
                           "; native_assets=Chair;", "control_map_json={\"app_fingerprint\":"})
    EXPECT_NE(summary.find(part), std::string::npos) << part << "\n" << summary;
  // Without resource evidence the lists are empty, and a long map is cut.
  const json bare = desktop_app_control_map(window_evidence("Castle - Modeler")["app_control_evidence"]);
  EXPECT_EQ(bare["creation_controls"], json::array());
  const std::string plain = desktop_app_control_map_summary(bare);
  EXPECT_NE(plain.find("; export_formats=; automation_terms=; "), std::string::npos) << plain;
  json big = bare;
  big["learned_menu_rows"] = json::array({std::string(5000, 'r')});
  EXPECT_TRUE(desktop_app_control_map_summary(big).ends_with("..."));
}

TEST(AppControlMap, ALaterLookAtTheSameApplicationIsHandedTheMapsOfEarlierOnesOfItsAccount) {
  db::testing::TwoAccountDb accounts;
  MapEnv env;
  env.set("SIVORA_MEMORY_EMBEDDINGS", "off");
  const db::MemoryAccess owner{*accounts.db, &accounts.owner, &env};
  const db::MemoryAccess other{*accounts.db, &accounts.other, &env};

  json first = window_evidence("Event Tester");
  first["app_control_evidence"]["primary_app_window"]["class"] = "";
  // Evidence the size a real look gives: the stored text is cut at the store's limit.
  for (int i = 0; i < 40; ++i)
    first["app_control_evidence"]["actionable_menu_rows"].push_back(
        {{"tool", "computer_click"},
         {"args", {{"x", 100 + i}, {"y", 200}}},
         {"reason", "Probe row " + std::to_string(i)}});
  remember_desktop_app_control_map(owner, first);
  EXPECT_FALSE(first["app_control_evidence"].contains("known_app_control_maps")) << "nothing seen before";
  const std::string key = *desktop_app_control_map_key(first["app_control_evidence"]);
  EXPECT_TRUE(key.starts_with("desktop_app_control_map:"));
  EXPECT_EQ(db::testing::query_text(*accounts.db,
                                    "SELECT type FROM memory WHERE key = '" + key +
                                        "' AND user_id = " + std::to_string(accounts.owner.account_id)),
            "solutions");

  json second = first;
  second["app_control_evidence"].erase("known_app_control_maps");
  remember_desktop_app_control_map(owner, second);
  const json& known = second["app_control_evidence"]["known_app_control_maps"];
  ASSERT_EQ(known.size(), 1u) << second.dump();
  EXPECT_TRUE(known[0].get<std::string>().starts_with("Desktop app control map v1. app_fingerprint="));
  EXPECT_LE(known[0].get<std::string>().size(), 1203u);

  // Another account has seen no application; evidence without one is left alone.
  json elsewhere = window_evidence("Castle - Modeler");
  remember_desktop_app_control_map(other, elsewhere);
  EXPECT_FALSE(elsewhere["app_control_evidence"].contains("known_app_control_maps"));
  json no_app = {{"available", false}};
  remember_desktop_app_control_map(owner, no_app);
  EXPECT_EQ(no_app, (json{{"available", false}}));
}

}  // namespace
}  // namespace sivo::operator_
