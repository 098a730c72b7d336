// The measured capability section of the chat prompt: what model is answering and what the
// assistant can do on this device right now (web results, images, vision, Operator, the app's
// screens, memory, MCP servers, the studios). Probing costs up to 0.8 s, so the section is
// cached for 44 seconds in the node's chat caches (chat/state/capability_cache.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/env.h"

namespace sivo::chat {

struct CapabilityFacts {
  bool web_results = true;     // SIVO_SEARCH_DISABLED not set to a true word
  bool tool_loop = true;       // chat_tool_loop_enabled()
  bool media_runtime = false;  // image generation answered
  bool vision_lane = false;    // the vision lane answered its health check
  bool studios = false;        // the studios are served
  size_t operator_tools = 1;   // the native tool catalogue's size, at least 1
  std::vector<std::string> screens;
  std::vector<std::string> mcp_servers;
  std::vector<std::string> model_phrases;
};

// SIVO_SEARCH_DISABLED trimmed equals "1", "true", "yes" or "on" (exact case).
bool web_search_disabled(const Env& env);

// The ability phrases in their fixed order.
std::vector<std::string> collect_abilities(const CapabilityFacts& facts);
// Nothing when there are neither model phrases nor abilities.
std::optional<std::string> compose_capability_section(const CapabilityFacts& facts);

// The app's screens: the ".html" files of the first folder that yields any, without "demo" or
// "test" names, "index" shown as "chat", sorted, unique, at most 24.
std::vector<std::string> list_ui_screens(const std::vector<std::filesystem::path>& folders);

// The trimmed, non-empty names, at most the first 8.
std::vector<std::string> first_mcp_server_names(const std::vector<std::string>& names);

}  // namespace sivo::chat
