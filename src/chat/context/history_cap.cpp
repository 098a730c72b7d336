// The stable history cap.
#include "chat/context/history_cap.h"

#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "chat/state/chat_state.h"
#include "chat/state/conversation_compaction.h"
#include "context/context_budget.h"
#include "context/context_fit.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time.h"
#include "db/settings_store.h"
#include "lanes/context_window.h"
#include "lanes/lane_runtime_state.h"
#include "lanes/prompt_support.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::chat {
namespace {

uint32_t sub0(uint32_t a, uint32_t b) { return a > b ? a - b : 0; }

std::optional<uint32_t> parse_u32(std::string_view raw) {
  const std::string_view t = text::trim(raw);
  uint32_t v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

}  // namespace

HistoryCapLimits history_cap_limits(std::atomic<uint32_t>& remembered, std::optional<uint32_t> slot_reading,
                                    uint32_t block_tokens, const std::optional<std::string>& cap_setting) {
  if (slot_reading && *slot_reading > 0) remembered.store(*slot_reading);
  const uint32_t slot = remembered.load();
  if (slot == 0) return {2048, 1024};
  uint32_t cap = sub0(sub0(slot, block_tokens), context::reply_reserve_tokens(slot));
  if (cap_setting) {
    if (auto limit = parse_u32(*cap_setting); limit && *limit < cap) cap = *limit;
  }
  return {cap, cap / 2};
}

void apply_stable_history_cap(const HistoryCapInputs& in, context::MessageList& messages,
                              ContextCheckpointMap& checkpoints) {
  if (messages.size() < 3) return;
  ContextCheckpoint checkpoint = checkpoints.take(in.conversation_id);
  apply_stable_history_cap(in, messages, checkpoint);
  checkpoints.put(in.conversation_id, std::move(checkpoint));
}

void apply_stable_history_cap(const HistoryCapInputs& in, context::MessageList& messages,
                              ContextCheckpoint& checkpoint) {
  if (messages.size() < 3) return;
  uint32_t block_tokens = 0;
  for (const auto& m : messages) {
    if (context::message_role(m) == "system" && m.is_object() && m.contains("content"))
      block_tokens =
          context::saturating_add(block_tokens, context::estimate_content_tokens(in.model, m["content"]));
  }
  std::atomic<uint32_t> this_call{0};
  std::atomic<uint32_t>& remembered = in.remembered_slot_size ? *in.remembered_slot_size : this_call;
  const HistoryCapLimits limits =
      history_cap_limits(remembered, in.slot_reading, block_tokens, in.cap_setting);

  const bool replayed = context::replay_compaction_markers(messages, checkpoint.markers).applied;
  const uint32_t before_tokens = lanes::non_system_message_tokens(in.model, messages);
  const size_t before_count = messages.size();
  size_t dropped_turns = 0;
  if (limits.cap < before_tokens) {
    dropped_turns = context::trim_history_to_budget(
        in.model, messages, context::saturating_add(block_tokens, limits.low_water), &checkpoint);
  }

  if (replayed || dropped_turns > 0) {
    log::out(fmt::format(
        "[HistoryCap] cid={} cap={} low_water={} block_tokens={} conversation_tokens={}->{} messages={}->{} "
        "dropped_turns={} replayed={}",
        in.conversation_id, limits.cap, limits.low_water, block_tokens, before_tokens,
        lanes::non_system_message_tokens(in.model, messages), before_count, messages.size(), dropped_turns, replayed));
  }
}

boost::asio::awaitable<void> apply_stable_history_cap(server::AppState& state, int64_t conversation_id,
                                                      std::string model, context::MessageList& messages,
                                                      lanes::BackendWindowProbes* shared_probes) {
  if (messages.size() < 3) co_return;
  HistoryCapInputs in{conversation_id, std::move(model), std::nullopt, std::nullopt,
                      &chat_state(state).remembered_slot_size};
  auto read = [&state, shared_probes] {
    std::optional<lanes::BackendWindowProbes> own;
    lanes::BackendWindowProbes* probes = shared_probes;
    if (!probes)
      probes = &own.emplace(*state.http_client, SystemClock::instance(),
                            std::vector<uint16_t>{lanes::kOllamaPorts.begin(), lanes::kOllamaPorts.end()},
                            &state.lanes->api_keys);
    std::optional<uint32_t> slot_size;
    if (state.lanes->ports.main != 0) slot_size = probes->fetch_llama_slots(state.lanes->ports.main);
    std::optional<std::string> cap;
    if (state.database) cap = db::read_setting_row(*state.database, 1, "chat_stable_history_cap_tokens");
    return std::make_pair(slot_size, cap);
  };
  auto facts = co_await server::run_blocking_work(state, std::move(read));
  in.slot_reading = facts.first;
  in.cap_setting = std::move(facts.second);
  boost::asio::awaitable<ContextCheckpoint> loading = load_conversation_compaction(state, conversation_id);
  ContextCheckpoint checkpoint = co_await std::move(loading);
  apply_stable_history_cap(in, messages, checkpoint);
  boost::asio::awaitable<void> saving =
      save_conversation_compaction(state, conversation_id, std::move(checkpoint));
  co_await std::move(saving);
}

}  // namespace sivo::chat
