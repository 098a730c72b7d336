#include "operator/text/behavior_contract.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/json.h"

namespace sivo::operator_::text {
namespace {

using nlohmann::json;

json shipped() { return *parse_json(builtin_behavior_contract_text()); }

std::optional<std::string> problem_of(const json& doc) { return behavior_contract_problem(dump_json(doc)); }

TEST(BehaviorContract, TheShippedDocumentHoldsEveryRuleAndItsAppendixIsTheShippedText) {
  EXPECT_EQ(behavior_contract_problem(builtin_behavior_contract_text()), std::nullopt);
  const json doc = load_builtin_behaviour_contract();
  EXPECT_EQ(doc, shipped());
  EXPECT_EQ(doc["version"], "2026-07-08.p15.13");
  EXPECT_EQ(doc["universal_contract"].size(), 11u);
  EXPECT_EQ(doc["drives"]["evals"]["dimensions"].size(), 11u);
  EXPECT_EQ(behaviour_contract_prompt_appendix(),
            doc["drives"]["prompts"]["prompt_appendix"].get<std::string>());
  EXPECT_TRUE(
      behaviour_contract_prompt_appendix().starts_with("Full Sivolith at every size: use tools instead"));
}

TEST(BehaviorContract, EachBrokenRuleIsNamedByItsMessage) {
  using Edit = std::function<void(json&)>;
  const auto drop_rule = [](std::string_view id) {
    return [id](json& d) {
      auto& rules = d["universal_contract"];
      for (auto it = rules.begin(); it != rules.end(); ++it)
        if ((*it)["id"] == id) {
          rules.erase(it);
          return;
        }
    };
  };
  const auto size_class = [](json& d, std::string_view id) -> json& {
    for (auto& c : d["size_classes"])
      if (c["id"] == id) return c;
    throw std::runtime_error("no class");
  };
  struct Case {
    const char* name;
    Edit edit;
    std::optional<std::string> problem;
  };
  const Case cases[] = {
      {"think rule is optional", drop_rule("think_like_the_strongest_models"), std::nullopt},
      {"read rule is required", drop_rule("read_before_edit"), "universal_contract missing read_before_edit"},
      {"blank version", [](json& d) { d["version"] = "   "; }, "missing required contract field /version"},
      {"numeric version", [](json& d) { d["version"] = 3; }, "missing required contract field /version"},
      {"no appendix", [](json& d) { d["drives"]["prompts"].erase("prompt_appendix"); },
       "missing required contract field /drives/prompts/prompt_appendix"},
      {"rules not a list", [](json& d) { d["universal_contract"] = json::object(); },
       "universal_contract must be an array"},
      {"not_router as text", [&](json& d) { size_class(d, "sivolith-8b-class")["not_router"] = "true"; },
       "sivolith-8b-class must explicitly be not_router"},
      {"1B copy says router",
       [&](json& d) { size_class(d, "sivolith-1b")["setup_copy"] = "A MERE ROUTER for phones"; },
       "1B setup copy reduces the tiny core to a router/crippled mode"},
      {"8B copy may say router",
       [&](json& d) { size_class(d, "sivolith-8b-class")["setup_copy"] = "A MERE ROUTER"; }, std::nullopt},
      {"scope", [&](json& d) { size_class(d, "sivolith-35b")["capability_scope"] = "router"; },
       "sivolith-35b must be a full_sivo_core"},
      {"two classes", [](json& d) { d["size_classes"].erase(2); },
       "size_classes must include 1B, 8B-class, and 35B"},
      {"unknown class", [&](json& d) { size_class(d, "sivolith-1b")["id"] = "sivolith-3b"; },
       "size_classes missing sivolith-1b"},
      {"core rule in capitals",
       [](json& d) { d["training_target"]["core_rule"] = "CHECK or say I CANNOT VERIFY"; }, std::nullopt},
      {"core rule without check", [](json& d) { d["training_target"]["core_rule"] = "answer from memory"; },
       "training_target core_rule must teach check-or-cannot-verify behavior"},
      {"core rule not text", [](json& d) { d["training_target"]["core_rule"] = 1; },
       "training_target core_rule must teach check-or-cannot-verify behavior"},
      {"target id", [](json& d) { d["training_target"]["id"] = "other"; },
       "training_target must identify the capability-dense low-knowledge target"},
      {"no hallucination ban",
       [](json& d) { d["training_target"]["negative_training_aims"] = json::array({"x"}); },
       "training_target must ban marketing 'no hallucinations' as a guarantee"},
      {"behaviour missing",
       [](json& d) {
         d["training_target"]["required_behaviors"] =
             json::array({"uncertainty_detection", "tool_call_reliability"});
       },
       "training_target.required_behaviors missing verification_before_done"},
      {"chat target id", [](json& d) { d["chat_repair_target"]["id"] = "x"; },
       "chat_repair_target must identify the Ornith chat repair target"},
      {"emotional only in a key",
       [](json& d) {
         auto& c = d["chat_repair_target"];
         c["principle"] = "warm";
         c["required_behaviors"] = json::array({"self-correct", "no benchmark-speak", "actual wording"});
         c["negative_aims"] = json::array();
         c["probe_families"] = json::array();
         c["emotional_tone"] = true;
       },
       std::nullopt},
      {"chat term missing",
       [](json& d) {
         auto& c = d["chat_repair_target"];
         c = json{{"id", "ornith_chat_repair"}, {"principle", "emotional, self-correct, benchmark-speak"}};
       },
       "chat_repair_target missing actual wording"},
      {"dimension missing", [](json& d) { d["drives"]["evals"]["dimensions"] = json::array({"outcome"}); },
       "eval dimensions missing tool_discipline"},
  };
  for (const auto& c : cases) {
    json doc = shipped();
    c.edit(doc);
    EXPECT_EQ(problem_of(doc), c.problem) << c.name;
  }
  EXPECT_TRUE(behavior_contract_problem("{not json")->starts_with("Sivolith contract JSON is invalid: "));
}

}  // namespace
}  // namespace sivo::operator_::text
