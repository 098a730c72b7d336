// The grammar-constrained tool call (SIVO_TOOL_GRAMMAR=1): the request's response format that
// lets the model answer only with one of the turn's tools as {reason, name, args}, the order of its
// alternatives (the tools that fit the artifact's state first), and the one call rebuilt from a
// reply that came back as text.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

#include "operator/kernel/transcript.h"

namespace sivo::operator_::kernel {

// The artifact's state for the order: 0 it does not exist yet, 1 it exists, 2 no artifact.
enum class GrammarArtifactState : uint8_t { missing = 0, exists = 1, none = 2 };

// Where a tool definition's alternative stands (lower first); 10 for a definition without a name
// and for a tool outside the editing set. A definition in the kernel's own form (name and
// input_schema) counts as its function.
uint32_t grammar_tool_rank(const nlohmann::json& def, GrammarArtifactState state);

// The response format of the request: a strict JSON schema whose alternatives are the turn's
// tools in rank order (equal ranks keep their order); none when no tool has a name.
std::optional<nlohmann::json> tool_grammar_response_format(const nlohmann::json& tools,
                                                           GrammarArtifactState state);

// The call a reply without tool calls carries in its text: the object from the first "{" to the
// last "}" with a text "name" (its "args", or an empty object); id "grammar_" + name.
std::optional<ReplyToolCall> grammar_fallback_call(const nlohmann::json& reply);

}  // namespace sivo::operator_::kernel
