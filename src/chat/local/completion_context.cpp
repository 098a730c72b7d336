#include "chat/local/completion_context.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "chat/context/context_fit_check.h"
#include "chat/context/long_context_plan.h"
#include "chat/context/context_settings.h"
#include "chat/context/request_shaping.h"
#include "chat/history/system_message_merge.h"
#include "chat/prompt/prompt_scale.h"
#include "chat/reply/directive_injection.h"
#include "chat/state/chat_state.h"
#include "chat/state/context_checkpoints.h"
#include "context/context_budget.h"
#include "context/context_ledger.h"
#include "context/context_plan.h"
#include "context/token_estimate.h"
#include "core/env.h"
#include "core/log.h"
#include "lanes/gpu_inventory.h"
#include "lanes/context_window.h"
#include "lanes/lane_runtime_state.h"
#include "lanes/lane_supervisor.h"
#include "providers/model_provider.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::chat {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

struct WindowReading {
  ChatContextSettings settings;
  lanes::ContextWindowResolution window;
  uint64_t usable_vram_mb = 8192;  // of the cached GPU inventory; 8192 when no GPU reports memory
  bool small_model = false;        // the main lane's model gets only the notes it can act on
};

// The window in force for the model, asked of the live backend where it can tell. Blocking.
WindowReading read_window(server::AppState& state, const std::string& model, uint32_t prompt_tokens) {
  WindowReading reading;
  std::vector<providers::ModelProvider> configured;
  if (state.database) {
    reading.settings = read_chat_context_settings(*state.database);
    configured = providers::load_model_providers(*state.database, nullptr, ProcessEnv::instance(),
                                                 state.lanes->ports.main);
  }
  const lanes::ContextWindowInputs in = chat_window_inputs(
      model, prompt_tokens, state.lanes->ports.main, reading.settings, std::move(configured), *state.lanes);
  lanes::BackendWindowProbes probes(*state.http_client, state.http_client->clock(),
                                    {lanes::kOllamaPorts.begin(), lanes::kOllamaPorts.end()},
                                    &state.lanes->api_keys);
  reading.window = lanes::resolve_model_context_window(in, probes);
  const uint64_t vram =
      context::usable_vram_mb(lanes::gpu_memory_of(lanes::read_gpu_inventory_cached(*state.lanes)));
  if (vram > 0) reading.usable_vram_mb = vram;
  reading.small_model = main_lane_model_is_small(state);
  return reading;
}

context::MessageList to_list(const json& messages) {
  context::MessageList list;
  if (messages.is_array())
    for (const auto& m : messages) list.push_back(m);
  return list;
}

json to_array(context::MessageList list) {
  json out = json::array();
  for (auto& m : list) out.push_back(std::move(m));
  return out;
}

}  // namespace

lanes::ContextWindowInputs chat_window_inputs(const std::string& model, uint32_t prompt_tokens, uint16_t port,
                                              const ChatContextSettings& chat_settings,
                                              std::vector<providers::ModelProvider> configured,
                                              const lanes::LaneRuntimeState& lane_records) {
  const context::ContextSettings settings{chat_settings.mode, chat_settings.window_override};
  auto providers_now = std::make_shared<const std::vector<providers::ModelProvider>>(std::move(configured));
  lanes::ContextWindowInputs in;
  in.model = model;
  in.prompt_tokens = prompt_tokens;
  in.main_port = port;
  in.initial_context_plan = [model, prompt_tokens, settings] {
    const std::vector<context::GpuMemory>
        gpus;  // the chat plans without a GPU list: the planned defaults apply
    return context::make_context_plan(model, gpus, prompt_tokens, settings).window_tokens;
  };
  in.model_context_limit = [model](std::optional<uint32_t> override_value, uint32_t cap) {
    return context::model_context_limit(override_value, model, cap);
  };
  in.auto_context_window = [model](uint32_t prompt, uint32_t cap) {
    return context::auto_context_window(model, prompt, cap);
  };
  in.provider_enabled = [providers_now](std::string_view id) {
    return providers::find_enabled_provider(*providers_now, id).has_value();
  };
  if (auto supervisor = lane_records.supervisor.get())
    in.main_lane_launch_args = supervisor->lane_launch_args(port);
  in.chat_context_mode = chat_settings.mode;
  in.chat_context_window_override = chat_settings.window_override;
  return in;
}

uint32_t estimate_string_contents(std::string_view model, const json& messages) {
  uint32_t total = 0;
  if (!messages.is_array()) return 0;
  for (const auto& message : messages) {
    if (message.is_object() && message.contains("content") && message["content"].is_string())
      total = context::saturating_add(
          total, context::estimate_text_tokens(model, message["content"].get<std::string>()));
  }
  return total;
}

uint32_t reply_allowance_of_reserve(uint32_t reply_reserve) {
  return std::clamp<uint32_t>(reply_reserve, 128, 2048);
}

asio::awaitable<CompletionPlan> plan_completion_context(server::AppState& state, std::string_view model_view,
                                                        json& messages, std::string_view user_text) {
  const std::string model(model_view);
  uint32_t prompt_tokens = estimate_string_contents(model, messages);
  const WindowReading reading = co_await server::run_blocking_work(
      state, [&state, &model, prompt_tokens] { return read_window(state, model, prompt_tokens); });
  const context::ContextSettings settings{reading.settings.mode, reading.settings.window_override};
  const std::vector<context::GpuMemory> gpus;
  context::ContextPlan plan = context::make_context_plan(model, gpus, prompt_tokens, settings);
  const uint32_t context_window = reading.window.context_window;
  if (context_window > 0) context::replan_context_window(plan, context_window);

  // The long-context plan of the request, told whether the stable head of the prompt is the one
  // the last completion sent (the engine then still holds it cached).
  const context::ContextBudget planned{.window = plan.window_tokens,
                                       .prompt_tokens = prompt_tokens,
                                       .reply_room = plan.reply_reserve_tokens,
                                       .safety_fraction = plan.safety_margin};
  const context::MessageList planned_list = to_list(messages);
  const context::ContextLedger report =
      context::plan_context_sections(model, planned, context::message_sections(planned_list));
  LongContextInputs long_in;
  long_in.model = model;
  long_in.usable_vram_mb = reading.usable_vram_mb;
  long_in.workload = parse_context_workload(std::nullopt, false, TriState::unknown, TriState::unknown, std::nullopt);
  long_in.prompt_tokens = prompt_tokens;
  long_in.desired_context_window = reading.window.desired_context_window;
  long_in.backend_context_window = reading.window.backend_context_window;
  long_in.context_window = plan.window_tokens;
  take_budget_report(long_in, report);
  long_in.stable_prefix_unchanged = chat_state(state).caches.stable_prefix_hash.note(report.stable_prefix_hash);
  const AgenticLongContextPlan long_plan = plan_long_context(long_in);
  const std::optional<std::string> note = long_context_plan_directive(long_plan);
  // A small model cannot act on the plan and repeats it as its answer: it is not told.
  const bool noted = note && long_context_note_due(long_plan) && !reading.small_model;
  if (noted)
    messages = to_array(inject_into_last_user_message(to_list(messages), *note,
                                                           chat_state(state).caches.injected_chars));
  log::out(fmt::format("[ContextFit] completion plan: mode={} lookup={} prompt_tokens={} stable_prefix={} "
                       "prefix_cache_hit_likely={} noted={}",
                       long_plan.effective_memory_mode, long_plan.context_lookup_mode, prompt_tokens,
                       long_plan.stable_prefix_hash.value_or("none"), long_plan.prefix_cache_hit_likely, noted));

  context::MessageList list = merge_system_messages(to_list(messages));
  prompt_tokens = estimate_string_contents(model, messages);
  context::ContextBudget budget{.window = plan.window_tokens,
                                .prompt_tokens = prompt_tokens,
                                .reply_room = plan.reply_reserve_tokens,
                                .safety_fraction = plan.safety_margin};
  ContextCheckpoint checkpoint;  // a completion belongs to no stored conversation
  // A list that cannot fit goes out as it is: the engine's own refusal is the answer's error then.
  (void)fit_context_changed(model, list, budget, checkpoint);
  messages = to_array(std::move(list));
  prompt_tokens = estimate_string_contents(model, messages);
  const context::ContextPlan final_plan = context::make_context_plan(model, gpus, prompt_tokens, settings);
  // No pre-think read runs for a completion: every hint is unknown.
  co_return CompletionPlan{
      .max_tokens = reply_max_tokens(user_text, prompt_tokens, final_plan.reply_reserve_tokens, ReplyHints{}),
      .prompt_tokens = prompt_tokens};
}

}  // namespace sivo::chat
