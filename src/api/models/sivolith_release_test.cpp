// The Sivolith release cards: the registry's validation messages (each rule broken once on the
// compiled-in document), the answer's install, current and update marks, and the contract's two
// forms.
#include "api/models/sivolith_release.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "api/models/sivolith_registry.h"

namespace sivo::api::models {
namespace {

using nlohmann::json;

std::string release_error_of(const std::function<void(json&)>& change) {
  json doc = load_sivolith_release_registry();
  change(doc);
  auto parsed = parse_sivolith_release_registry(doc.dump());
  auto* error = std::get_if<std::string>(&parsed);
  return error ? *error : std::string("valid");
}

TEST(SivolithRelease, ValidationNamesTheFirstBrokenRule) {
  EXPECT_EQ(std::get<json>(parse_sivolith_release_registry(load_sivolith_release_registry().dump()))["version"],
            "2026-07-08.p15.12");
  const std::pair<std::function<void(json&)>, std::string> cases[] = {
      {[](json& d) { d["name"] = "  "; }, "missing required release field /name"},
      {[](json& d) { d.erase("scaffold_compat_version"); }, "missing required release field /scaffold_compat_version"},
      {[](json& d) { d["cards"] = json::object(); }, "release cards must be an array"},
      {[](json& d) { d["cards"].erase(1); }, "release registry must include exactly the 1B, 8B-class, and 35B cards"},
      {[](json& d) { d["cards"][1]["core_class"] = "sivolith-9b"; }, "release cards missing sivolith-8b-class"},
      {[](json& d) { d["cards"][2]["license"] = ""; }, "release card sivolith-35b missing license"},
      {[](json& d) { d["cards"][0].erase("device_fit_label"); }, "release card sivolith-1b missing device_fit_label"},
      {[](json& d) { d["cards"][0]["quant_files"] = "x"; }, "release card sivolith-1b missing quant_files"},
      {[](json& d) { d["cards"][0]["quant_files"] = json::array(); },
       "release card sivolith-1b must list at least one quant file"},
      {[](json& d) { d["cards"][1]["known_weaknesses"] = json::array(); },
       "release card sivolith-8b-class must list at least one known weakness"},
      {[](json& d) { d["upgrade_path"].erase("options"); }, "upgrade_path.options must be an array"},
      {[](json& d) { d["upgrade_path"]["options"][1]["id"] = "new_checkpoint"; },
       "upgrade_path.options must have unique non-empty ids"},
      {[](json& d) { d["upgrade_path"]["options"][2]["display_name"] = " "; },
       "upgrade_path.options recipe_scaffold_pack missing display_name"},
      {[](json& d) { d["upgrade_path"]["options"][0]["id"] = "fresh_weights"; },
       "upgrade_path must cover new_checkpoint, delta_adapter, and recipe_scaffold_pack"},
  };
  for (const auto& [change, message] : cases) EXPECT_EQ(release_error_of(change), message);
  EXPECT_EQ(std::get<std::string>(parse_sivolith_release_registry("{")).rfind(
                "Sivolith release registry JSON is invalid: ", 0),
            0u);
  EXPECT_EQ(std::get<std::string>(parse_sivolith_release_registry(R"({"version":"a","version":"b"})")),
            "Sivolith release registry JSON is invalid: duplicate field `version`");
}

TEST(SivolithRelease, AnswerMarksInstalledCurrentAndUpdates) {
  const json registry = load_sivolith_release_registry();
  const json bare = sivolith_release_answer(registry, {}, std::nullopt);
  EXPECT_EQ(bare["model_store_status"], (json{{"adapter_version", "none_installed"},
                                              {"current_core", nullptr},
                                              {"scaffold_version", "sivo-scaffold-2026-07"},
                                              {"update_available", false}}));
  for (const auto& card : bare["cards"]) {
    EXPECT_EQ(card["installed"], false);
    EXPECT_EQ(card["quant_files"][0]["is_current"], false);
  }
  EXPECT_EQ(bare["upgrade_path"]["options"].size(), 3u);

  const std::set<std::string> nine = {"ornith109bq4km"};
  for (const char* current : {"llama-server/ornith-1.0-9b-Q4_K_M.gguf", "ORNITH 1.0 9B Q4_K_M"}) {
    const json a = sivolith_release_answer(registry, nine, current);
    EXPECT_EQ(a["model_store_status"]["current_core"], "sivolith-8b-class") << current;
    EXPECT_EQ(a["model_store_status"]["update_available"], true);
    const json& card = a["cards"][1];
    EXPECT_EQ(card["installed"], true);
    EXPECT_EQ(card["update_available"], true);
    EXPECT_EQ(card["quant_files"][0]["is_current"], true);
    EXPECT_EQ(a["cards"][0]["installed"], false);
  }
  EXPECT_EQ(sivolith_release_answer(registry, nine, "qwen3.5-9b")["model_store_status"]["current_core"],
            "non_sivolith_model");
  EXPECT_EQ(sivolith_release_answer(registry, nine, "-./ ")["model_store_status"]["current_core"], nullptr);
}

TEST(SivolithRelease, ContractInTwoForms) {
  const std::string_view md = sivolith_contract_markdown();
  EXPECT_EQ(md.rfind("# Sivolith Shared Behavior Contract\n", 0), 0u);
  for (const char* line : {"Version: `2026-07-08.p15.13`", "Scaffold compatibility: `sivo-scaffold-2026-07`",
                           "Training target: `capability-dense-low-knowledge-chat-repair-2026-07`",
                           "## Universal contract", "## Size classes",
                           "## Capability-dense, low-knowledge training target", "## Ornith chat repair target",
                           "## Where this contract is used", "11. **Keep safety outside the model.**"})
    EXPECT_NE(md.find(line), std::string_view::npos) << line;
  EXPECT_EQ(bundled_behavior_contract()["version"], "2026-07-08.p15.13");
}

}  // namespace
}  // namespace sivo::api::models
