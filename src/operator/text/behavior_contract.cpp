#include "operator/text/behavior_contract.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include "core/json.h"
#include "core/text.h"
#include "operator/text/tool_call_paths.h"
#include "sivo_operator_text_embedded.h"

namespace sivo::operator_::text {

using nlohmann::json;

namespace {

const json* at_pointer(const json& doc, const char* pointer) {
  const json::json_pointer p(pointer);
  return doc.contains(p) ? &doc.at(p) : nullptr;
}

bool array_holds_string(const json& array, std::string_view wanted) {
  return std::ranges::any_of(array,
                             [&](const json& v) { return v.is_string() && v.get<std::string>() == wanted; });
}

std::optional<std::string> training_target_problem(const json& doc) {
  const json* t = at_pointer(doc, "/training_target");
  if (!t || !t->is_object()) return "training_target must be an object";
  if (call_text_arg(*t, "id") != "capability_dense_low_knowledge")
    return "training_target must identify the capability-dense low-knowledge target";
  const std::string rule = sivo::text::ascii_lower(call_text_arg(*t, "core_rule"));
  if (rule.find("check") == std::string::npos || rule.find("cannot verify") == std::string::npos)
    return "training_target core_rule must teach check-or-cannot-verify behavior";
  const auto aims = t->find("negative_training_aims");
  if (aims == t->end() || !aims->is_array()) return "training_target.negative_training_aims must be an array";
  if (!std::ranges::any_of(*aims, [](const json& v) {
        return v.is_string() &&
               sivo::text::ascii_lower(v.get<std::string>()).find("no hallucinations") != std::string::npos;
      }))
    return "training_target must ban marketing 'no hallucinations' as a guarantee";
  const auto behaviors = t->find("required_behaviors");
  if (behaviors == t->end() || !behaviors->is_array())
    return "training_target.required_behaviors must be an array";
  for (std::string_view b : {"uncertainty_detection", "tool_call_reliability", "verification_before_done"})
    if (!array_holds_string(*behaviors, b))
      return "training_target.required_behaviors missing " + std::string(b);
  return std::nullopt;
}

std::optional<std::string> chat_repair_problem(const json& doc) {
  const json* c = at_pointer(doc, "/chat_repair_target");
  if (!c || !c->is_object()) return "chat_repair_target must be an object";
  if (call_text_arg(*c, "id") != "ornith_chat_repair")
    return "chat_repair_target must identify the Ornith chat repair target";
  // Keys count as well as values: the whole object is searched as one text.
  const std::string all = sivo::text::ascii_lower(dump_json(*c));
  for (std::string_view term : {"emotional", "self-correct", "benchmark-speak", "actual wording"})
    if (all.find(term) == std::string::npos) return "chat_repair_target missing " + std::string(term);
  return std::nullopt;
}

std::optional<std::string> size_classes_problem(const json& doc) {
  const json* classes = at_pointer(doc, "/size_classes");
  if (!classes || !classes->is_array()) return "size_classes must be an array";
  if (classes->size() < 3) return "size_classes must include 1B, 8B-class, and 35B";
  for (std::string_view id : {"sivolith-1b", "sivolith-8b-class", "sivolith-35b"}) {
    const auto it =
        std::ranges::find_if(*classes, [&](const json& c) { return call_text_arg(c, "id") == id; });
    if (it == classes->end()) return "size_classes missing " + std::string(id);
    if (call_text_arg(*it, "capability_scope") != "full_sivo_core")
      return std::string(id) + " must be a full_sivo_core";
    const auto not_router = it->find("not_router");
    if (not_router == it->end() || !not_router->is_boolean() || !not_router->get<bool>())
      return std::string(id) + " must explicitly be not_router";
    if (id == "sivolith-1b") {
      const std::string copy = sivo::text::ascii_lower(call_text_arg(*it, "setup_copy"));
      for (std::string_view bad : {"mere router", "1b router", "crippled mode"})
        if (copy.find(bad) != std::string::npos)
          return "1B setup copy reduces the tiny core to a router/crippled mode";
    }
  }
  return std::nullopt;
}

}  // namespace

std::string_view builtin_behavior_contract_text() { return resources::behavior_contract_json(); }

std::optional<std::string> behavior_contract_problem(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return "Sivolith contract JSON is invalid: " + parsed.error().message;
  const json& doc = *parsed;
  for (const char* pointer : {"/version", "/name", "/summary", "/drives/prompts/prompt_appendix"}) {
    const json* v = at_pointer(doc, pointer);
    if (!v || !v->is_string() || sivo::text::trim(v->get<std::string>()).empty())
      return "missing required contract field " + std::string(pointer);
  }
  const json* rules = at_pointer(doc, "/universal_contract");
  if (!rules || !rules->is_array()) return "universal_contract must be an array";
  for (std::string_view id :
       {"use_tools_not_guess", "search_or_abstain_when_uncertain", "read_before_edit",
        "plan_act_observe_repair_verify", "ask_only_when_blocked", "memory_from_verified_lessons",
        "app_control_with_proof", "warm_natural_chat", "design_with_taste", "safety_outside_model"})
    if (!std::ranges::any_of(*rules, [&](const json& r) { return call_text_arg(r, "id") == id; }))
      return "universal_contract missing " + std::string(id);
  if (auto p = training_target_problem(doc)) return p;
  if (auto p = chat_repair_problem(doc)) return p;
  if (auto p = size_classes_problem(doc)) return p;
  const json* dims = at_pointer(doc, "/drives/evals/dimensions");
  if (!dims || !dims->is_array()) return "eval dimensions must be an array";
  for (std::string_view d :
       {"outcome", "tool_discipline", "search_or_abstain", "verification", "chat_quality", "safety_boundary"})
    if (!array_holds_string(*dims, d)) return "eval dimensions missing " + std::string(d);
  return std::nullopt;
}

json load_builtin_behaviour_contract() {
  const std::string_view text = builtin_behavior_contract_text();
  if (auto problem = behavior_contract_problem(text)) {
    std::fprintf(stderr, "bundled Sivolith contract must validate: %s\n", problem->c_str());
    std::abort();
  }
  return *parse_json(text);
}

std::string behaviour_contract_prompt_appendix() {
  return load_builtin_behaviour_contract()
      .at(json::json_pointer("/drives/prompts/prompt_appendix"))
      .get<std::string>();
}

}  // namespace sivo::operator_::text
