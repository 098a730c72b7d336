#include "chat/turn/session_context_fit.h"

#include <fmt/format.h>

#include <functional>
#include <utility>

#include "chat/context/indexed_recall.h"
#include "chat/context/long_context_plan.h"
#include "chat/context/turn_history_cut.h"
#include "chat/prompt/chat_persona.h"
#include "chat/prompt/compact_chat_prompt.h"
#include "chat/prompt/prompt_scale.h"
#include "chat/reply/directive_injection.h"
#include "chat/state/chat_lane_slots.h"
#include "chat/state/chat_state.h"
#include "chat/state/feature_flags.h"
#include "chat/turn/off_io.h"
#include "context/context_ledger.h"
#include "context/context_plan.h"
#include "context/token_estimate.h"
#include "core/elapsed_ms.h"
#include "core/log.h"
#include "core/text.h"
#include "core/text_scan.h"
#include "core/time.h"
#include "db/settings_store.h"
#include "db/stores/messages.h"
#include "lanes/gpu_inventory.h"
#include "lanes/lane_runtime_state.h"
#include "server/app_state.h"

namespace sivo::chat {

namespace asio = boost::asio;
using json = nlohmann::json;

// What the fit reads from the store and the machine in one trip off the io threads.
struct StoredConversation {
  std::vector<json> messages;  // empty unless the turn recalls
  int64_t chars = 0;
  uint64_t usable_vram_mb = 8192;
  bool small_model = false;  // the main lane's model gets only the notes it can act on
};

asio::awaitable<StoredConversation> read_stored_conversation(server::AppState* app, int64_t conversation_id,
                                                             int64_t user_message_id, bool with_messages) {
  StoredConversation stored;
  if (app == nullptr) co_return stored;
  std::function<StoredConversation()> read = [app, conversation_id, user_message_id, with_messages] {
    StoredConversation out;
    out.small_model = main_lane_model_is_small(*app);
    if (app->lanes) {
      const uint64_t vram =
          context::usable_vram_mb(lanes::gpu_memory_of(lanes::read_gpu_inventory_cached(*app->lanes)));
      if (vram > 0) out.usable_vram_mb = vram;
    }
    if (!app->database || conversation_id < 1) return out;
    out.chars = db::conversation_stored_chars(*app->database, conversation_id);
    if (!with_messages) return out;
    Result<json> rows = db::recent_messages(*app->database, conversation_id, kRecallStoredMessages);
    if (!rows || !rows->is_array()) return out;
    for (json& row : *rows) {
      // The message being answered is the query, not something to recall.
      if (user_message_id >= 1 && row.value("id", int64_t{0}) == user_message_id) continue;
      out.messages.push_back(std::move(row));
    }
    return out;
  };
  stored = co_await off_io(app, std::move(read));
  co_return stored;
}

ContextWorkload turn_workload(const MessageSignals& s, bool has_reference_image, std::string_view workload_word) {
  const TriState pictures = s.wants_pictures == SignalAnswer::yes  ? TriState::yes
                            : s.wants_pictures == SignalAnswer::no ? TriState::no
                                                                   : TriState::unknown;
  const TriState current = s.needs_current_facts ? TriState::yes : TriState::unknown;
  std::optional<std::string_view> makes;
  if (s.makes_media == MediaKind::image) makes = "image";
  if (s.makes_media == MediaKind::video) makes = "video";
  if (s.makes_media == MediaKind::model_3d) makes = "three_d_model";
  const std::optional<std::string_view> hint =
      workload_word.empty() ? std::nullopt : std::optional<std::string_view>(workload_word);
  return parse_context_workload(hint, has_reference_image, pictures, current, makes);
}

// The long-context plan of the final list: its note joins the last user message when the prompt
// does not fit plainly (a light list, small by its making, is left as it is), and the active pack
// line reports it.
ContextWorkload add_long_context_note(const SessionFitInputs& in, const StoredConversation& stored,
                                      const MessageSignals& s, bool may_note, std::atomic<uint64_t>& injected,
                                      context::MessageList& messages) {
  const uint32_t before = context::estimate_prompt_tokens(in.model, messages);
  context::ContextBudget budget = context::new_context_budget(std::max(in.window, kSmallestTurnWindow));
  budget.prompt_tokens = before;
  const context::ContextLedger ledger =
      context::plan_context_sections(in.model, budget, context::message_sections(messages));
  LongContextInputs plan_in;
  plan_in.model = in.model;
  plan_in.usable_vram_mb = stored.usable_vram_mb;
  plan_in.workload = turn_workload(s, in.has_reference_image, in.workload_word);
  plan_in.prompt_tokens = before;
  // The whole stored conversation is what the turn may address, beside the window it wants.
  const auto stored_tokens = static_cast<uint32_t>(std::min<int64_t>(stored.chars / 4, UINT32_MAX));
  plan_in.desired_context_window = std::max(in.window_record.desired_context_window, stored_tokens);
  plan_in.backend_context_window = in.window_record.backend_context_window;
  plan_in.context_window = in.window;
  take_budget_report(plan_in, ledger);
  const AgenticLongContextPlan plan = plan_long_context(plan_in);
  const std::optional<std::string> note = long_context_plan_directive(plan);
  // A small model cannot act on the plan and repeats it as its answer: it is not told.
  if (note && may_note && long_context_note_due(plan) && !stored.small_model)
    messages = inject_into_last_user_message(messages, *note, injected);
  const uint32_t after = context::estimate_prompt_tokens(in.model, messages);
  log::out(fmt::format("[ContextActivePack] addressable={} active={} before={} after={} mode={}",
                       plan.addressable_context_tokens, plan.active_attention_tokens, before, after,
                       plan.context_lookup_mode));
  return plan.workload;
}

asio::awaitable<std::string> light_system_prompt(server::AppState* app, RequestContext ctx) {
  std::string name = "User";
  bool small_model = false;
  if (app != nullptr && app->database) {
    std::function<std::pair<std::optional<std::string>, bool>()> read = [app, ctx] {
      return std::pair(db::get_setting(*app->database, &ctx, ctx.account_id, "username"),
                       main_lane_model_is_small(*app));
    };
    const auto [stored, small] = co_await off_io(app, std::move(read));
    if (stored && !text::is_blank(*stored)) name = std::string(text::trim(*stored));
    small_model = small;
  }
  co_return small_model ? build_compact_chat_persona(name) : build_chat_persona(name);
}

asio::awaitable<std::optional<std::string>> take_light_message_list(ChatSocketSession& session,
                                                                   std::string_view model,
                                                                   context::MessageList& messages) {
  asio::awaitable<std::string> persona = light_system_prompt(session.app, session.ctx);
  std::string light_prompt = co_await std::move(persona);
  context::MessageList light_list = light_message_list(light_prompt, messages);
  // The light list is sent only when it really is lighter than the full one.
  if (context::estimate_prompt_tokens(model, light_list) >= context::estimate_prompt_tokens(model, messages))
    co_return std::nullopt;
  messages = std::move(light_list);
  co_return light_prompt;
}

namespace {

// A slot that holds only the preamble of the other kind (placed before the session's last turn,
// which the node answered itself, when this turn's prompt was not known yet) is given the preamble
// this turn's prompt begins with, so the turn reads only what follows it.
asio::awaitable<void> match_slot_preamble(ChatSocketSession& session, int64_t conversation_id,
                                          lanes::PreambleKind wanted) {
  const std::optional<lanes::PreambleKind> held = std::exchange(session.kv_preamble_only, std::nullopt);
  if (session.app == nullptr || conversation_id < 1 || !held || *held == wanted) co_return;
  server::AppState* app = session.app;
  std::function<bool()> restore = [app, conversation_id, wanted] {
    auto slots = chat_lane_slots(*app);
    return slots->kv && slots->kv->restore_shared_preamble("ws_turn_prompt", conversation_id, plan_chat_slots(*app),
                                                           app->lanes->ports.main, wanted);
  };
  asio::awaitable<bool> restoring = off_io(app, std::move(restore));
  (void)co_await std::move(restoring);
}

}  // namespace

asio::awaitable<HistoryShortening> read_history_shortening(server::AppState* app) {
  if (app == nullptr || !app->database) co_return HistoryShortening::compress;
  std::function<bool()> read = [app] { return load_feature_flags(*app->database).history_snip; };
  const bool snip = co_await off_io(app, std::move(read));
  co_return snip ? HistoryShortening::compress : HistoryShortening::trim;
}

asio::awaitable<SessionFit> fit_session_turn(ChatSocketSession& session, const SessionFitInputs& in,
                                             context::MessageList& messages) {
  SessionFit fit;
  asio::awaitable<HistoryShortening> reading = read_history_shortening(session.app);
  const HistoryShortening shortening = co_await std::move(reading);
  const HistoryCutOutcome cut = cut_turn_history(in.model, messages, in.window, shortening);

  static const MessageSignals kNoSignals;
  const MessageSignals& s = in.signals != nullptr ? *in.signals : kNoSignals;
  LightContextTurns* light_turns =
      session.app != nullptr ? &chat_state(*session.app).caches.light_context : nullptr;
  LightContextInputs light;
  light.history_messages = in.history_messages;
  light.routed_direct = in.routed_direct;
  light.deep_think = in.deep_think;
  light.has_research_context = in.has_research_context;
  light.interactive = in.interactive;
  light.message = in.message;
  light.asks_about_own_past = s.asks_about_own_past;
  light.corrects_earlier_statement = s.corrects_earlier_statement;
  light.carries_recall = in.carries_recall;
  light.guarded = in.guarded;
  light.may_be_light =
      light_turns == nullptr || in.conversation_id < 1 || light_turns->may_be_light(in.conversation_id);
  const bool is_light = light_context_fits(light);
  if (light_turns != nullptr && in.conversation_id >= 1) light_turns->record(in.conversation_id, is_light);

  if (is_light) {
    asio::awaitable<std::optional<std::string>> lighter =
        take_light_message_list(session, in.model, messages);
    fit.light_system_prompt = co_await std::move(lighter);
  }
  const bool full_context = !fit.light_system_prompt.has_value();
  co_await match_slot_preamble(session, in.conversation_id,
                               full_context ? lanes::PreambleKind::full_block : lanes::PreambleKind::light);
  static std::atomic<uint64_t> unowned{0};
  std::atomic<uint64_t>& injected =
      light_turns != nullptr ? chat_state(*session.app).caches.injected_chars : unowned;

  // The recall of older parts: pointers into the stored conversation the turn's list no longer
  // carries.
  const Clock& clock = *session.app->auth.clock;
  const auto recall_started = clock.steady_now();
  StoredConversation stored =
      co_await read_stored_conversation(session.app, in.conversation_id, in.user_message_id, full_context);
  if (full_context && stored.messages.size() > messages.size()) {
    if (const std::optional<std::string> block =
            build_indexed_recall_block(stored.messages, in.message, in.model))
      messages = inject_into_last_user_message(messages, *block, injected);
  }
  stored.messages.clear();
  const uint64_t recall_ms = ms_between(recall_started, clock.steady_now());
  log::out(fmt::format("[PipelineTrace] pre_model={}ms (wttr+web+recall) web_enabled={} recall={}ms",
                       in.web_step_ms + recall_ms, in.web_enabled, recall_ms));

  // The second pass, on the final list: the long-context plan, then a lane that runs a smaller
  // window than the model's.
  fit.workload =
      context_workload_name(add_long_context_note(in, stored, s, full_context, injected, messages));
  const uint32_t model_window = std::max(in.window_record.desired_context_window, in.window);
  const bool recompacted =
      in.window_record.backend_context_window &&
      compact_for_lane_window(in.model, messages, *in.window_record.backend_context_window, model_window,
                              in.reply_limit, shortening);
  if ((full_context && cut.cut()) || recompacted) {
    log::out(fmt::format("[ContextFit] trimmed oversized request to prompt_tokens={} effective_context={}",
                         context::estimate_prompt_tokens(in.model, messages),
                         in.window > 0 ? in.window : cut.window));
  }
  // The fit is tested against the window the model really has (a turn without a known window is
  // left to the lane's own answer).
  if (in.window > 0) fit.refusal = refuse_unfit_request(in.model, messages, in.window, in.reply_limit);
  co_return fit;
}

}  // namespace sivo::chat
