// The output constraint of a decision read: a JSON schema (of a small subset) turned into a GBNF
// grammar for llama-server's "grammar" field, so the lane can only write one compact JSON object
// whose keys come in the order of the schema's "required" list; the label that names which
// constraint a request body carries, and the timing line logged after each read.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"

namespace sivo::chat {

// The nested object rules a grammar collects while it is built, and whether an integer was met.
struct GrammarRules {
  std::vector<std::string> lines;  // "oN ::= ..." in the order they were made
  bool uses_int = false;
};

// The rule text of one JSON object (appending nested object rules to `rules`), or nothing when the
// schema lies outside the subset.
std::optional<std::string> object_rule_from_schema(const nlohmann::json& schema, GrammarRules& rules,
                                                   bool nested_allowed);

// The whole grammar: root line, nested rules, fixed rules; nothing outside the subset.
std::optional<std::string> grammar_from_json_schema(const nlohmann::json& schema);

// "compact-grammar" (a "grammar" member), "response_format" or "free-form".
std::string_view constraint_mode_label(const nlohmann::json& body);

// The number at "/timings/<name>" of a lane's reply, or -1.
double timing_value(const nlohmann::json& reply, std::string_view name);

// The "[SemanticLane] path=..." line of a llama-server read that answered.
std::string semantic_lane_timings_line(std::string_view label, uint16_t port, uint64_t wall_ms,
                                       const nlohmann::json& reply);
void log_semantic_lane_timings(std::string_view label, uint16_t port, uint64_t wall_ms,
                               const nlohmann::json& reply);

// An Ollama nanosecond duration member in milliseconds, or -1.
double ollama_duration_ms(const nlohmann::json& reply, std::string_view key);

// SIVO_DECISION_LANE, trimmed: exactly "1", "true", "yes" or "on" (letter case counts).
bool decision_lane_enabled(const Env& env);

}  // namespace sivo::chat
