// The measured capability section of the chat prompt: what model is answering and what the
// assistant can do on this device right now (web results, images, vision, Operator, the app's
// screens, memory, MCP servers, the studios). Probing costs up to 0.8 s, so the section is
// cached for 44 seconds across the whole process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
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

// (Unix seconds, section); time 0 is empty. A section stored at t is reused while now - t <= 44
// (a clock that went back counts as 0 seconds).
class CapabilityCache {
 public:
  static constexpr int64_t kFreshSecs = 44;
  // Outer nothing: stale or empty; inner nothing: the section was absent when stored.
  std::optional<std::optional<std::string>> lookup(int64_t now_secs) const;
  void store(int64_t now_secs, std::optional<std::string> section);
  void clear();

 private:
  mutable std::mutex mutex_;
  int64_t time_ = 0;
  std::optional<std::string> section_;
};

// The process's cache; tests clear it.
CapabilityCache& capability_cache();

}  // namespace sivo::chat
