// The socket chat turn's finish: the finishing steps, the accounting and usage event, the
// delivered and saved reply, what the turn teaches, and the next prompt's prefill.
#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "chat/context/turn_history_cut.h"
#include "chat/local/local_answer.h"
#include "chat/reply/output_contracts.h"
#include "chat/state/achievements.h"
#include "chat/state/chat_state.h"
#include "chat/state/conversation_compaction.h"
#include "chat/state/feature_flags.h"
#include "chat/turn/answer_continuation.h"
#include "chat/turn/chat_event_sink.h"
#include "chat/turn/countable_check.h"
#include "chat/turn/chat_lane_completion.h"
#include "chat/turn/local_lane_stream.h"
#include "chat/turn/off_io.h"
#include "chat/turn/reply_finishing.h"
#include "chat/turn/session_context_fit.h"
#include "chat/turn/session_turn_state.h"
#include "chat/turn/turn_accounting.h"
#include "chat/turn/turn_event_objects.h"
#include "chat/turn/turn_prompt.h"
#include "chat/turn/turn_routing.h"
#include "chat/turn/web_citations.h"
#include "context/token_estimate.h"
#include "core/elapsed_ms.h"
#include "core/json.h"
#include "core/log.h"
#include "lanes/engine_client.h"
#include "lanes/lane_runtime_state.h"
#include "server/app_state.h"

namespace sivo::chat::socket_turn {

namespace {

// Whether a response source label ("local-stream:18080", "llama-nonstream:18080", ...) names the
// lane on `port`.
bool answered_on_port(std::string_view source, uint16_t port) {
  const size_t colon = source.rfind(':');
  return port != 0 && colon != std::string_view::npos && source.substr(colon + 1) == std::to_string(port);
}

ordered nudge_stage_event(std::string_view stage) {
  ordered e;
  e["type"] = "system_nudge";
  e["stage"] = stage;
  return e;
}

ordered context_compressed_event() { return nudge_stage_event("context_compressed"); }

// The lane's slot ends this turn holding the prompt it was asked with and the answer as the
// calls produced it: a continued answer sits there in pieces between "continue" requests, and
// the next turn's history cut would move the start of the conversation. Both make the next
// prompt differ from the slot right after the system prompt or inside the answer, so the engine
// would read most of the conversation again before the next first token. The next prompt's start
// is known now (the next turn caps the same running list first), so it is cut here and prefilled
// while the person reads; the next message then only has its own words to read.
// The prefix assumes the next turn takes the same road as this one (the light list or the full
// one); when it does not, the next turn reads its prompt as it would have without the prefill.
asio::awaitable<void> prefill_next_prompt(const TurnIo& io, int64_t conversation_id, const std::string& model,
                                          const std::optional<std::string>& light_prompt) {
  if (!io.svc.prefill_next_turn || conversation_id < 1) co_return;
  if (io.svc.cap_history) {
    co_await io.svc.cap_history(conversation_id, model, io.session.running_messages);
    io.session.history_capped_for = model;
  }
  // Built as the next turn builds its list, with a stand-in for its message, which is then left
  // out: the message and the notes it carries are all that the next turn adds.
  context::MessageList next =
      turn_prompt_messages(io.session.running_messages, io.session.system_prompt, std::string_view("."));
  if (light_prompt) next = light_message_list(*light_prompt, next);
  next.pop_back();
  if (!next.empty() && context::message_role(next.front()) == "system")
    next.front()["content"] =
        with_pending_note(light_prompt.value_or(io.session.system_prompt), io.session.pending_system_note);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  io.svc.prefill_next_turn(executor, conversation_id, std::move(next));
}

// Keeps the answer's length among the session's last five; a run of very short answers leaves a
// note for the next turn's system message. The note is written for the model: the log has its
// words and the client only the stage, so a page never shows it to the person.
asio::awaitable<void> nudge_after_short_answers(const TurnIo& io, const std::string& final_answer,
                                                const std::string& user_text) {
  const std::optional<std::string> nudge =
      low_content_nudge(io.session.recent_reply_lengths, final_answer.size(), asks_exact_output(user_text));
  if (!nudge) co_return;
  io.session.pending_system_note = *nudge;
  log::out(fmt::format("[Chat] short answers: the next turn's system message carries the note \"{}\"", *nudge));
  const ordered event = nudge_stage_event("short_answers");
  co_await io.send(event);
}

// The tool and search step's roads: the chat lane for continuations, the web search, the tools.
ReplyToolServices reply_tool_services(const TurnIo& io, const LocalLaneServices& lane,
                                      const std::string& model) {
  ReplyToolServices tools;
  tools.continue_answer = lane_completion_call(lane, model, 0.4, std::chrono::seconds(180), false);
  tools.search = io.svc.web_search;
  if (io.svc.run_tool) {
    const RequestContext ctx = io.session.ctx;
    tools.run_tool = [run = io.svc.run_tool, ctx](tools::ChatToolCall call,
                                                  std::vector<std::string>& operator_work) {
      return run(ctx, std::move(call), operator_work);
    };
  }
  if (io.svc.node)
    tools.repair_call = [node = io.svc.node](std::string prompt) {
      return node->repair_tool_call(std::move(prompt));
    };
  return tools;
}

// The chat socket as the countable check's sink: a streamed answer's correction goes to the
// client as the check sends it; a held-back answer's is not sent here, since its delivery sends the
// final text whole.
class SocketReplySink final : public ChatEventSink {
 public:
  SocketReplySink(const TurnEventSend& send, bool forward) : send_(send), forward_(forward) {}
  ChatSinkKind kind() const override { return ChatSinkKind::websocket; }
  asio::awaitable<bool> send_text(std::string text) override {
    if (!forward_) co_return true;
    Result<nlohmann::json> event = parse_json(text);
    if (!event) co_return false;
    const nlohmann::ordered_json shown(std::move(*event));
    co_return co_await send_(shown);
  }

 private:
  const TurnEventSend& send_;
  bool forward_;
};

// The countable limits of a turn whose request set some: a draft the main lane streamed is counted,
// and asked of that lane once more when it breaks one.
class SocketCountableLimits final : public CountableLimits {
 public:
  SocketCountableLimits(const FinishAnswerView& v, server::AppState& app) : v_(v), app_(app) {}
  asio::awaitable<std::optional<std::string>> hold(const std::string& draft, bool streamed) override {
    if (!app_.http_client || !app_.lanes) co_return std::nullopt;
    const std::optional<uint16_t> port = countable_answer_port(v_.answer.source, app_.lanes->ports.main);
    if (!port) co_return std::nullopt;
    LocalReach reach{.http = *app_.http_client};
    if (v_.answering.lane.base_url) reach.base_url = v_.answering.lane.base_url;
    reach.api_keys = &app_.lanes->api_keys;
    reach.gated = lanes::GatedPort{&app_.lanes->turn_gates, app_.lanes->ports.main};
    CountableRetryCall call{.reach = &reach,
                            .url = lanes::engine_chat_url(lanes::EngineDialect::openai, reach.base_url(*port)),
                            .port = *port,
                            .model = v_.answering.local_model,
                            .messages = v_.model_call.messages,
                            .temperature = v_.model_call.call.temperature,
                            .user_text = v_.user_text,
                            .say = node_fact_writer(app_)};
    SocketReplySink sink(v_.io.send, streamed);
    asio::awaitable<std::optional<std::string>> checking =
        retry_countable_constraints(call, v_.signals, draft, sink, streamed ? std::string_view(draft) : "");
    std::optional<std::string> corrected = co_await std::move(checking);
    co_return corrected;
  }

 private:
  const FinishAnswerView& v_;
  server::AppState& app_;
};

// The history the next turn is sent with, compacted after an answer that reads like an overflow.
// The conversation's compaction record is read before and stored after, under the node's
// compaction lock, so the next load of its history replays these cuts and two sessions compacting
// one conversation at once never store over each other's.
asio::awaitable<void> compact_after_overflow(const FinishAnswerView& v) {
  const int64_t cid = v.start.conversation_id;
  const bool keeps_record = v.io.session.app != nullptr && cid >= 1;
  ContextCheckpoint record;
  AsyncMutex::Lease compacting;
  if (keeps_record) {
    asio::awaitable<AsyncMutex::Lease> locking =
        chat_state(*v.io.session.app).conversation_compaction_lock.lock();
    compacting = co_await std::move(locking);
    asio::awaitable<ContextCheckpoint> loading = load_conversation_compaction(*v.io.session.app, cid);
    record = co_await std::move(loading);
  }
  compact_history_after_overflow(v.answering.local_model, v.io.session.running_messages,
                                 v.window.context_window, &record);
  if (keeps_record) {
    asio::awaitable<void> saving = save_conversation_compaction(*v.io.session.app, cid, std::move(record));
    co_await std::move(saving);
  }
  compacting.reset();
  const ordered compressed = context_compressed_event();
  co_await v.io.send(compressed);
}

}  // namespace

// The finishing steps: the failure, the guard, the tools, the repair and the continuation; an
// overflow compacts the history; a strict answer held back goes out once checked. False when the
// turn ended there.
asio::awaitable<bool> finish_answer(const FinishAnswerView& v) {
  const ChatTurnStart& start = v.start;
  TurnAnswer& answer = v.answer;
  const LocalLaneCall& call = v.model_call.call;
  v.finished.finishing.user_text = v.user_text;
  v.finished.finishing.conversation_id = start.conversation_id;
  v.finished.finishing.user_message_id = start.user_message_id;
  v.finished.finishing.model = v.answering.answered_by;
  v.finished.finishing.request_messages = v.model_call.messages;
  v.finished.finishing.client_gone = v.io.session.client_gone;
  v.finished.finishing.chat_port = v.answering.lane.main_lane_port;
  v.finished.finishing.strict = call.guarded;
  v.finished.finishing.reply_tokens = v.budget.max_tokens;
  v.finished.finishing.reply_reserve = v.budget.reserve;
  v.finished.finishing.carries_untrusted_material = v.web_material;
  v.finished.finishing.system_prompt = v.io.session.system_prompt;
  v.finished.finishing.repair_allowed =
      !call.guarded || quality_rewrite_allowed(v.user_text, false, v.budget.hints.brief_reply);
  v.finished.finishing.cards = PreparedCards{v.web.clock_card, v.web.clock_time, v.web.weather_card};
  v.finished.finishing.live_context = v.web.live_context.has_value();
  for (const nlohmann::json& rule : start.standing_directives)
    if (rule.is_string()) v.finished.finishing.standing_directives.push_back(rule.get<std::string>());
  v.finished.finishing.brief_reply = v.budget.hints.brief_reply;
  FinishingServices finishing_services = v.io.svc.finishing;
  // A local answer cut off mid-sentence is continued on the lane that gave it.
  if (!v.answering.served && v.io.session.app != nullptr && v.io.session.app->database) {
    server::AppState* app = v.io.session.app;
    std::function<bool()> read = [app] { return load_feature_flags(*app->database).auto_continue; };
    v.finished.finishing.auto_continue = co_await off_io(v.io.session.app, std::move(read));
    finishing_services.continue_answer = lane_continuation_call(
        v.answering.lane, v.answering.local_model, answer.source, v.budget.max_tokens,
        ContinuationSlot{.conversation_id = start.conversation_id, .slot_count = v.answering.slots});
  }
  // An answer that cleans to nothing usable is asked for once more on the chat lane.
  v.finished.finishing.work_turn = v.route.triage.route == TriageRoute::operator_work;
  finishing_services.retry_answer = lane_retry_call(v.answering.lane, v.answering.local_model);
  finishing_services.retry_greedy = lane_retry_call(v.answering.lane, v.answering.local_model, 0.0);
  finishing_services.tools = reply_tool_services(v.io, v.answering.lane, v.model);
  std::optional<SocketCountableLimits> countable;
  if (v.signals.counted && !v.signals.counted->empty() && v.io.session.app != nullptr) {
    countable.emplace(v, *v.io.session.app);
    finishing_services.countable = &*countable;
  }
  if (!finishing_services.repair)
    finishing_services.repair =
        lane_completion_call(v.answering.lane, v.answering.local_model, 0.2, std::chrono::seconds(6), true);
  const FinishStep step = co_await finish_reply(v.finished.finishing, finishing_services, v.io.send, answer,
                                                v.finished.final_answer);
  if (step == FinishStep::ended) co_return false;
  // An answer that reads like a context overflow compacts the history the next turn is sent with.
  if (answer_reports_overflow(v.finished.final_answer)) co_await compact_after_overflow(v);
  // A strict answer held back from streaming goes out now that it has been checked.
  co_await deliver_held_back_answer(v.finished.finishing.strict, v.io.send, answer, v.finished.final_answer);
  co_return true;
}

// Timings, the trace lines, the usage event, and the note a run of short answers leaves.
asio::awaitable<void> account_turn(const AccountView& v) {
  ChatTurnStart& start = v.start;
  const TurnAnswer& answer = v.answer;
  const LocalStreamRequest& request = v.model_call;
  v.finished.figures.model = v.answering.answered_by;
  v.finished.figures.response_source = answer.source;
  v.finished.figures.model_request_start = v.answering.model_start;
  const uint64_t lead_ms = ms_between(start.turn_start, v.answering.model_start);
  if (answer.first_text_ms)
    v.finished.figures.model_first_token_ms =
        *answer.first_text_ms > lead_ms ? *answer.first_text_ms - lead_ms : 0;
  v.finished.figures.turn_first_response_ms = answer.first_text_ms;
  v.finished.figures.prompt_tokens =
      context::estimate_prompt_tokens(v.answering.answered_by, request.messages);
  v.finished.figures.window = v.fitted.window;
  v.finished.figures.history_messages = v.io.session.running_messages.size();
  v.finished.figures.workload = v.fitted.fit.workload;
  v.finished.figures.request_messages = request.messages.size();
  if (answer.prompt_tokens) v.finished.figures.engine_prompt_n = answer.prompt_tokens;
  v.finished.figures.model_answered = answer.answered;
  v.finished.timings = measure_session_turn(v.io.session, start, v.finished.figures, v.finished.final_answer);
  v.finished.cost = turn_cost_usd(v.answering.answered_by, v.finished.figures.prompt_tokens,
                                  v.finished.timings.output_tokens);
  if (start.clock) {
    const ordered usage =
        build_usage_event(v.finished.figures, v.finished.timings, v.finished.cost, *start.clock);
    co_await send_usage_event(v.io.session, usage);
  }
  co_await nudge_after_short_answers(v.io, v.finished.final_answer, v.user_text);
}

// The pictures of the cited sources, "done" with its delivery check, the running conversation,
// the saved rows, what the turn teaches, the usage row and the next prompt's prefill.
asio::awaitable<void> deliver_and_save(const DeliveryView& v) {
  const ChatTurnStart& start = v.start;
  const TurnAnswer& answer = v.answer;
  // The pictures of the sources the answer cites go out before "done".
  const CitedWebMaterial cited = cite_web_material(v.finished.final_answer, v.web.source_cards, v.web.images);
  if (std::optional<ordered> images_event = web_images_event(cited)) co_await v.io.send(*images_event);

  const bool save = co_await deliver_reply(v.finished.finishing, v.io.svc.finishing, v.io.send, answer,
                                           v.finished.final_answer);
  // The running conversation keeps the exchange for the next turn of this session.
  v.io.session.running_messages.push_back(role_message("user", v.user_text));
  v.io.session.running_messages.push_back(role_message("assistant", v.finished.final_answer));
  if (!save) co_return;
  v.web_attachments = web_attachments(cited);
  TurnSaveInputs inputs;
  inputs.final_answer = v.finished.final_answer;
  inputs.request_messages = v.model_call.messages;
  inputs.model = v.answering.answered_by;
  inputs.attachments = v.web_attachments;
  inputs.award_achievements = [clock = v.io.svc.lane.clock](server::CompanionState& buddy) {
    award_achievements(buddy, clock->system_now());
  };
  std::optional<int64_t> saved = co_await save_session_turn(v.io.session, start, std::move(inputs));
  (void)saved;
  if (v.io.svc.node) {
    const PostTurnLearningServices learning = v.io.svc.node->learning(v.io.session.ctx);
    PostTurnInputs learned;
    learned.user_text = v.user_text;
    learned.final_answer = v.finished.final_answer;
    learned.corrects_earlier_statement = v.signals.corrects_earlier_statement;
    co_await learn_after_turn(learned, learning, v.io.send);
  }
  co_await record_session_turn_usage(v.io.session, start, v.finished.figures, v.finished.timings,
                                     v.finished.cost);
  const bool on_chat_lane = !v.answering.answered_in_cloud && answer.answered &&
                            answered_on_port(answer.source, v.answering.lane.main_lane_port);
  if (on_chat_lane)
    co_await prefill_next_prompt(v.io, start.conversation_id, v.model, v.fit.light_system_prompt);
}

}  // namespace sivo::chat::socket_turn
