// The chat template a lane runs with when the model's own cannot show tools. llama-server holds a
// reply to a tool call (a request's "tool_choice") only through the markers its template renders
// for tool calls; a template that never mentions tools (SmolLM2's plain ChatML) gives the model no
// tool list and the engine no grammar, so every "required" call comes back as prose. For a ChatML
// model whose template has no tool support, the lane runs with ours instead: the same turn markers,
// the tools listed in the system turn, calls and their results between tags.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/http_client.h"
#include "lanes/lane_api_keys.h"

namespace sivo::lanes {

// The GGUF metadata key of the model's own chat template.
inline constexpr std::string_view kGgufChatTemplateKey = "tokenizer.chat_template";

// True when the template renders tools or tool calls (it names "tools" or "tool_calls").
bool chat_template_shows_tools(std::string_view tmpl);
// True for a template of ChatML's turn markers.
bool chat_template_is_chatml(std::string_view tmpl);
// Our ChatML template with tool calls ("<tool_call>" JSON "</tool_call>", results in
// "<tool_response>" user turns).
std::string_view chatml_tools_template();
// What opens and closes a call in our template's replies.
inline constexpr std::string_view kChatmlToolCallOpen = "<tool_call>\n";
inline constexpr std::string_view kChatmlToolCallClose = "</tool_call>";

// The template a lane for the model file should run with: ours for a ChatML model whose own
// template shows no tools; none (the model's own) otherwise, or when the file's metadata does not
// read.
std::optional<std::string_view> lane_chat_template_for(const std::filesystem::path& model);

// True when the lane on the loopback port runs our template: its /props "chat_template" is ours
// (the engine drops the file's last line break). Asked each time, since a lane restarted on another
// model keeps its port; false when the lane does not answer within 2 s. Blocking.
bool lane_runs_chatml_tools_template(HttpClient& http, const LaneApiKeys* keys, uint16_t port);

}  // namespace sivo::lanes
