// The native tool catalogue an operator request carries: the fixed tool definitions (kept as an
// embedded JSON table), the variant chosen from the request's system text (research, artifact
// route, code agent), the two switches that shape it, and the shaping of a request body for
// Ollama's native chat.
#pragma once

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/env.h"

namespace sivo::tools {

// The operator permission rules for one tool name: true unless the rules deny it. An empty
// function permits every name (as the permission bypass does).
using ToolPermissionCheck = std::function<bool(std::string_view name)>;

// The platform's application-shortcut modifier, as the desktop tools describe it.
inline constexpr std::string_view kShortcutModifier = "ctrl";

// The catalogue for this request body; only body.messages[0].content (a string) is read.
nlohmann::json build_native_tools(const nlohmann::json& body, const Env& env,
                                  const ToolPermissionCheck& permitted = {});

// The fixed definition of one tool (the extended `search_content` when `extended_search`);
// nothing for a name the catalogue does not have.
std::optional<nlohmann::json> native_tool_definition(std::string_view name, bool extended_search = false);

// SIVO_BROWSER_TOOLS: on when unset; off when the trimmed value is exactly "0", "false", "no" or
// "off".
bool browser_tools_enabled(const Env& env);

// The descriptions of `computer_key` and of its `keys` parameter for a shortcut modifier.
std::string computer_key_description(std::string_view modifier);
std::string computer_key_keys_description(std::string_view modifier);

// Tests on a definition's "function"."name".
bool is_code_agent_core_tool(const nlohmann::json& definition);
bool kept_in_artifact_route(const nlohmann::json& definition);

// Gives the body a normalised "tools" list (its own, else the catalogue), drops the members
// Ollama's chat does not take and moves "max_tokens" into "options"."num_predict".
void shape_ollama_native_request(nlohmann::json& body, const Env& env,
                                 const ToolPermissionCheck& permitted = {});

}  // namespace sivo::tools
