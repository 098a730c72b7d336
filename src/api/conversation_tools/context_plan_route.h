// GET /api/context/plan: the context plan a turn of a given size would receive (window, section
// budget, long-context plan, request size) beside the live state of the chat engine's KV slots,
// computed without calling a model. Owner only: it shows every account's slot owners.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/conversation_tools/conversation_tools_deps.h"
#include "chat/context/context_settings.h"
#include "context/gpu_memory.h"
#include "http/message.h"
#include "lanes/context_window.h"

namespace sivo::api::conversation_tools {

// The query string as the route reads it.
struct ContextPlanQuery {
  std::string model;  // trimmed; empty: the active model
  std::string task;
  std::optional<std::string> mode;
  bool has_reference_image = false;
  std::optional<uint32_t> prompt_tokens;  // none: estimated from the task
  bool tools = false;
};
ContextPlanQuery read_context_plan_query(std::string_view query);

// What the plan is made from, once the model, the window and the engine have been read.
struct ContextPlanInputs {
  std::string model;
  std::string task;
  std::optional<std::string> mode;
  bool has_reference_image = false;
  uint32_t prompt_tokens = 0;
  bool tools = false;
  std::vector<context::GpuMemory> gpus;
  chat::ChatContextSettings settings;
  lanes::ContextWindowResolution window;
  std::optional<uint32_t> engine_slot_tokens;
  uint32_t configured_chat_slots = 1;
  nlohmann::json cache;  // the slot cache object (context_plan_cache)
};
// The answer object: the plan of the two planning messages (the standing system prompt and the
// task) in the window given, with the capacity report around `cache`.
nlohmann::json context_plan_answer(const ContextPlanInputs& in);

// One lease as the cache report shows it: held by a turn, free with its last use, or none.
struct LeaseReading {
  bool held = false;
  bool has_record = false;
  int64_t conversation_id = 0;
  uint64_t attempt = 0;
  std::optional<std::string> engine;
  std::string reason;
};
struct ReuseReading {
  int64_t conversation_id = 0;
  nlohmann::json item;  // the measured-reuse item
  uint64_t age_ms = 0;
};
struct CacheReading {
  std::map<int32_t, int64_t> slot_owners;
  uint32_t engine_reported_slots = 0;                              // 0: the engine reported none
  std::function<std::optional<LeaseReading>(int32_t slot)> lease;  // none: no lease was ever made
  nlohmann::json snapshots = nlohmann::json::array();
  std::vector<ReuseReading> reuse;
};
// slots (owned slots and 0..N-1, ascending), snapshots, engine_reported_slots, measured_reuse (the
// eight youngest, youngest first).
nlohmann::json context_plan_cache(const CacheReading& reading);

// The "cid_<id>.slot" files of the folder in directory order; an unreadable folder gives [].
nlohmann::json list_slot_snapshots(const std::filesystem::path& folder,
                                   const std::function<std::optional<std::string>(int64_t)>& engine_of,
                                   const std::function<bool(int64_t)>& refused);

boost::asio::awaitable<http::Response> get_context_plan(http::Request& request,
                                                        const ConversationToolsDeps& deps);

}  // namespace sivo::api::conversation_tools
