// The socket chat turn's request and answer: the model, the prompt and what joins it, the fit
// into the window, the reply's room, the providers, and the local call streamed.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>

#include "chat/context/request_shaping.h"
#include "chat/local/local_answer.h"
#include "chat/prompt/answering_model.h"
#include "chat/reply/directive_injection.h"
#include "chat/reply/output_contracts.h"
#include "chat/reply/reply_contracts.h"
#include "chat/state/chat_state.h"
#include "chat/state/chat_time_limits.h"
#include "chat/turn/image_description.h"
#include "chat/turn/session_utilities.h"
#include "chat/turn/local_fallbacks.h"
#include "chat/turn/local_lane_stream.h"
#include "chat/turn/off_io.h"
#include "chat/turn/session_context_fit.h"
#include "chat/turn/session_provider_chain.h"
#include "chat/turn/session_turn_notes.h"
#include "chat/turn/session_turn_state.h"
#include "chat/turn/session_web_step.h"
#include "chat/turn/sse_quick_read.h"
#include "chat/turn/turn_event_objects.h"
#include "chat/turn/turn_memory.h"
#include "chat/turn/turn_prompt.h"
#include "chat/turn/turn_routing.h"
#include "chat/web/session_web_gate.h"
#include "context/token_estimate.h"
#include "operator/door/model.h"
#include "operator/door/run.h"
#include "core/elapsed_ms.h"
#include "core/log.h"
#include "core/model_ref.h"
#include "core/text.h"
#include "server/app_state.h"

namespace sivo::chat::socket_turn {

namespace {

TurnModel turn_model_of(const std::optional<std::string>& framed, const std::string& active) {
  TurnModel m;
  if (framed) m.reference = std::string(text::trim(*framed));
  const std::string spec = m.reference.empty() ? active : m.reference;
  if (spec.starts_with("ollama/")) {
    m.engine_kind = "ollama";
    m.name = spec.substr(7);
  } else if (spec.starts_with("llama-server/")) {
    m.engine_kind = "llama-server";
    m.name = spec.substr(13);
  } else if (spec.find('/') != std::string::npos) {
    // A provider reference: the local lane answers it with the active model.
    m.name = active;
  } else {
    m.name = spec;
  }
  return m;
}

// Whether the web step may run beside the answer: a direct turn the lane or a provider answers
// that wants no web research (no switch, no web intent, no need of current facts, or an observed
// app action). Such a step sends nothing and searches nothing; it only reads the weather and the
// clock, which the answer joins when they bring something.
bool readings_may_follow(const GatherView& v) {
  if (v.io.session.app == nullptr || !chat_state(*v.io.session.app).turns->run_web_step) return false;
  if (v.lane != TriageRoute::direct) return false;
  return !web_research_wanted_with(v.io.frame, v.start.web_wanted, v.route.intent, v.signals);
}

// What the memory holds that bears on the message joins it before the answer is asked. Whether
// the person's own entries may show does not wait on the pre-think read, which a lane without a
// slot to spare never runs: a read in hand that asks about their past lets them show, and so
// does a store that reaches the message by meaning or by words.
asio::awaitable<void> recall_memory_for_answer(const GatherView& v) {
  if (!v.io.svc.recall_memory) co_return;
  const RequestContext ctx = v.io.session.ctx;
  const int64_t conversation_id = v.start.conversation_id;
  const std::string query = recall_query(v.user_text, v.signals.recall_topics);
  const bool personal = v.signals.asks_about_own_past;
  std::function<std::optional<json>()> recall = [&svc = v.io.svc, ctx, conversation_id, query, personal] {
    return svc.recall_memory(ctx, conversation_id, query, personal);
  };
  v.material.recalled = co_await off_io(v.io.session.app, std::move(recall));
  v.material.recall_taken = true;
  std::atomic<uint64_t> unowned{0};
  std::atomic<uint64_t>& injected =
      v.io.session.app != nullptr ? chat_state(*v.io.session.app).caches.injected_chars : unowned;
  v.material.messages = inject_recalled_memory(v.material.messages, v.material.recalled, injected);
}

// An ability the read named runs on the window's device or goes to another of the person's
// devices; the reply then acknowledges the dispatched call.
asio::awaitable<void> route_device_action(const GatherView& v) {
  const ChatTurnStart& start = v.start;
  if (!v.io.svc.route_device || !v.signals.device_action || start.conversation_id < 1) co_return;
  const DeviceAction call{*v.signals.device_action, v.signals.device_target, v.signals.device_argument};
  std::function<asio::awaitable<bool>(json)> send_frame =
      [&session = v.io.session](json frame) -> asio::awaitable<bool> {
    const bool sent = co_await send_session_event(session, frame);
    co_return sent;
  };
  asio::awaitable<std::optional<std::string>> route =
      v.io.svc.route_device(v.io.session.ctx, call, frame_abilities(v.io.frame), v.user_text,
                            start.conversation_id, std::move(send_frame));
  const std::optional<std::string> described = co_await std::move(route);
  if (described)
    v.material.messages.insert(
        v.material.messages.empty() ? v.material.messages.end() : v.material.messages.end() - 1,
        json{{"role", "system"}, {"content", device_action_note(*described)}});
}

}  // namespace

// Follows the pending note in the system message.
constexpr std::string_view kPendingNoteTail =
    " Do not mention or quote this note; just adjust your approach.";

// A turn's system message: the prompt with the note a run of short answers left, when there is one.
std::string with_pending_note(std::string system_prompt, const std::optional<std::string>& note) {
  if (note) system_prompt += "\n\n" + *note + std::string(kPendingNoteTail);
  return system_prompt;
}

// The model, and the running conversation held under its history cap.
asio::awaitable<void> choose_model(const TurnIo& io, const ChatTurnStart& start, RequestMaterial& material) {
  if (io.svc.active_model) material.active = co_await io.svc.active_model();
  material.model = turn_model_of(io.frame.model, material.active);
  // The running conversation grows by one exchange a turn: it is held under the history cap
  // (admission does so only when the conversation changes). The end of the last turn may have
  // done so already for this model.
  const bool capped_already = io.session.history_capped_for == material.model.name;
  io.session.history_capped_for.reset();
  if (io.svc.cap_history && !start.context_rebuilt && !capped_already)
    co_await io.svc.cap_history(start.conversation_id, material.model.name, io.session.running_messages);
}

// The prompt (the session's system prompt, the running conversation and the message) and what
// joins it: the web step (web need, clock and weather, research) or what the vision lane saw in
// the message's pictures, the per-turn notes, and a device action the read named. False when a
// send failed and the turn ends.
asio::awaitable<bool> gather_request_material(const GatherView& v) {
  const ChatTurnStart& start = v.start;
  v.material.messages =
      turn_prompt_messages(v.io.session.running_messages, v.io.session.system_prompt, v.user_text);
  // What the person just did in the app is evidence of its own for the answer, before the message.
  if (const std::optional<std::string> observed = observed_app_action(v.io.frame.raw))
    v.material.messages.insert(v.material.messages.end() - 1, role_message("system", *observed));
  v.material.pictures = image_attachment_paths(v.io.frame.attachments);
  const auto web_started = v.io.svc.lane.clock->steady_now();
  if (!v.watched) co_await recall_memory_for_answer(v);
  if (v.watched) {
    // The video watched for this message is what the answer is written from.
    set_last_user_message(v.material.messages, *v.watched);
  } else if (v.material.pictures.empty() && readings_may_follow(v)) {
    // No web research is wanted: what the step may still bring (a weather reading, the clock) is
    // read beside the answer. The frustration hint needs no read and joins the message now.
    TurnWebResult hint;
    hint.frustration_hint = web::frustration_hint(v.user_text);
    apply_turn_web_result(*v.io.session.app, hint, v.material.messages);
    v.material.took_readings_road = true;
    co_await start_readings_beside_answer(v.io, v.start, v.reads, v.material, v.route.intent);
  } else if (v.material.pictures.empty()) {
    v.reads.open();
    TurnWebResult stepped = co_await run_session_web_step(
        v.io.session, start, v.io.frame, v.reads.signals_slot, v.material.messages, v.io.send,
        v.io.svc.lane.main_lane_port, v.material.model.name, v.route.intent,
        v.material.recall_taken ? &v.material.recalled : nullptr);
    v.material.web = std::move(stepped);
  } else {
    // The frame's pictures are its account's: no other account's upload is read for it.
    ImageDescriptionServices images = v.io.svc.images;
    images.account_id = v.io.session.ctx.account_id;
    auto looking = describe_attached_images(v.user_text, v.material.pictures, images, v.io.send);
    const std::optional<std::string> seen = co_await std::move(looking);
    if (seen) set_last_user_message(v.material.messages, *seen);
  }
  if (v.material.web.ended) co_return false;
  v.material.web_step_ms = v.material.pictures.empty() && !v.watched
                               ? ms_between(web_started, v.io.svc.lane.clock->steady_now())
                               : 0;
  // Pages and readings from outside now shape the answer: tool calls keep to read-only tools.
  v.web_material = v.material.web.researched || v.material.web.live_context.has_value();
  // The per-turn notes: who is typing, settled specifics, standing rules, words to avoid.
  asio::awaitable<context::MessageList> noted =
      add_session_turn_notes(v.io.session, start, v.signals, std::move(v.material.messages));
  v.material.messages = co_await std::move(noted);
  co_await route_device_action(v);
  co_return true;
}

// The window, the history cut, the light list of a small turn, and the fit test: a request that
// cannot fit is refused, never sent cut. False after the refusal.
asio::awaitable<bool> fit_request(const FitView& v) {
  const ChatTurnStart& start = v.start;
  const uint32_t prompt_tokens = context::estimate_prompt_tokens(v.material.model.name, v.material.messages);
  if (v.io.svc.resolve_window)
    v.fitted.window = co_await v.io.svc.resolve_window(v.material.model.name, prompt_tokens);
  v.fitted.guarded = asks_exact_output(v.user_text) || asks_hidden_instructions(v.user_text) ||
                     !restricted_phrases_of(v.user_text).empty();
  // A guarded reply is shown as it arrives only when the person wants it brief and nothing but a
  // word ban guards it; otherwise it is held back until it has been checked.
  std::optional<bool> brief_reply;
  if (v.signals.brief_reply != SignalAnswer::unknown)
    brief_reply = v.signals.brief_reply == SignalAnswer::yes;
  v.fitted.interactive = !v.fitted.guarded || is_interactive_reply(v.user_text, brief_reply);
  SessionFitInputs fit_in;
  fit_in.model = v.material.model.name;
  fit_in.window = v.fitted.window.context_window;
  fit_in.window_record = v.fitted.window;
  fit_in.reply_limit = turn_reply_room(v.fitted.window.context_window, prompt_tokens).reserve;
  fit_in.history_messages = static_cast<size_t>(
      std::count_if(v.io.session.running_messages.begin(), v.io.session.running_messages.end(),
                    [](const json& m) { return context::message_role(m) != "system"; }));
  fit_in.routed_direct = v.lane == TriageRoute::direct;
  fit_in.workload_word = triage_route_name(v.lane);
  fit_in.deep_think = v.route.triage.deep_think;
  fit_in.has_research_context = v.material.web.researched;
  fit_in.guarded = v.fitted.guarded;
  fit_in.interactive = v.fitted.interactive;
  fit_in.signals = &v.signals;
  fit_in.carries_recall = v.material.recalled.has_value();
  fit_in.message = v.user_text;
  fit_in.conversation_id = start.conversation_id;
  fit_in.user_message_id = start.user_message_id;
  fit_in.has_reference_image = !v.material.pictures.empty();
  fit_in.web_step_ms = v.material.web_step_ms;
  fit_in.web_enabled = start.web_wanted;
  v.fitted.fit = co_await fit_session_turn(v.io.session, fit_in, v.material.messages);
  if (v.fitted.fit.refusal) {
    const ordered done = content_event("done", *v.fitted.fit.refusal);
    co_await v.io.send(done);
    co_return false;
  }
  // A run of very short answers left a note for this turn's system message.
  v.fitted.system_prompt =
      with_pending_note(v.fitted.fit.light_system_prompt.value_or(v.io.session.system_prompt),
                        v.io.session.pending_system_note);
  v.fitted.used_pending_note = v.io.session.pending_system_note;
  v.io.session.pending_system_note.reset();
  co_return true;
}

// The reply's room in the window and the tokens it is asked for.
ReplyBudget plan_reply_budget(const std::string& user_text, const MessageSignals& signals,
                              const RequestMaterial& material, const lanes::ContextWindowResolution& window) {
  const uint32_t prompt_tokens = context::estimate_prompt_tokens(material.model.name, material.messages);
  const TurnReplyRoom reply_room = turn_reply_room(window.context_window, prompt_tokens);
  ReplyBudget budget;
  budget.reserve = reply_room.reserve;
  const uint32_t room = reply_room.allowance;
  if (signals.brief_reply != SignalAnswer::unknown)
    budget.hints.brief_reply = signals.brief_reply == SignalAnswer::yes;
  budget.hints.digital_work = reads_as_digital_work(signals);
  if (signals.needs_deliberation != SignalAnswer::unknown)
    budget.hints.needs_deliberation = signals.needs_deliberation == SignalAnswer::yes;
  const uint32_t wanted =
      reply_max_tokens(user_text, prompt_tokens, std::max<uint32_t>(budget.reserve, 128), budget.hints);
  budget.max_tokens = std::max<uint32_t>(1, room == 0 ? wanted : std::min(wanted, room));
  return budget;
}

// The local lane call: the slots, the model, the call's flags and limits, the thinking level,
// the messages, and the lane with its stale check.
asio::awaitable<void> plan_local_call(const LocalCallView& v) {
  const ChatTurnStart& start = v.start;
  if (v.io.svc.chat_slots && start.conversation_id >= 1) {
    std::function<uint32_t()> plan = [&svc = v.io.svc] { return svc.chat_slots(); };
    v.answering.slots = co_await off_io(v.io.session.app, std::move(plan));
  }
  LocalStreamRequest& request = v.model_call;
  LocalLaneCall& call = request.call;
  call.model = v.answering.local_model;
  call.prefer_ollama =
      prefers_ollama(v.material.model.name, v.material.model.engine_kind, v.material.model.reference);
  call.guarded = v.fitted.guarded;
  call.interactive = v.fitted.interactive;
  call.short_turn = is_short_turn(v.user_text, start.web_wanted, call.guarded, v.material.web.researched);
  if (v.material.web.researched && v.material.web.live_context)
    request.research_context = *v.material.web.live_context;
  // A short message the pre-think read calls conversation goes to the fast lane instead of the
  // streamed call.
  call.short_chat = call.short_turn && v.signals.work_kind == WorkKind::conversation;
  call.thinking_allowed = thinking_setting_allows(v.thinking);
  call.family_has_switch = family_has_thinking_switch(v.material.model.name);
  call.temperature = asks_exact_output(v.user_text) ? 0.0 : 0.7;
  call.max_tokens = v.budget.max_tokens;
  call.time_limit_s = local_call_time_limit_secs(
      std::max(v.fitted.window.context_window, v.fitted.window.desired_context_window), call.prefer_ollama,
      call.short_turn);
  request.needs_deliberation = v.signals.needs_deliberation == SignalAnswer::yes;
  request.deliberation = v.signals.needs_deliberation;
  // The chat's thinking level bounds the reasoning of a call that thinks.
  if (v.io.session.app != nullptr && v.io.session.app->database &&
      thinking_switched_on(call.thinking_allowed, v.deep_think, v.budget.max_tokens)) {
    server::AppState* app = v.io.session.app;
    const RequestContext ctx = v.io.session.ctx;
    std::function<providers::ThinkingLevel()> level = [app, ctx] {
      return providers::resolve_thinking_level(json::object(), app->database.get(), &ctx, "chat",
                                               providers::ProviderCallScope{}, ProcessEnv::instance());
    };
    request.thinking_level = co_await off_io(v.io.session.app, std::move(level));
  }
  request.deep_think = v.deep_think;
  // A short message may be answered on the fast lane, asked with the operator's model; a short
  // chat message there leads with the account's persona.
  if (call.short_turn && v.io.session.app != nullptr && v.io.session.app->database) {
    server::AppState* app = v.io.session.app;
    std::function<std::string()> select = [app, account = v.io.session.ctx.account_id] {
      return operator_::node_operator_model(
          operator_::node_reach(*app), providers::ProviderCallScope{}, ProcessEnv::instance(),
          std::filesystem::path(app->database->path()).parent_path(), account);
    };
    request.fast_lane_model = co_await off_io(app, std::move(select));
  }
  if (call.short_chat) {
    asio::awaitable<std::string> persona = light_system_prompt(v.io.session.app, v.io.session.ctx);
    request.fast_lane_persona = co_await std::move(persona);
  }
  request.messages = v.material.messages;
  request.system_prompt = v.fitted.system_prompt;
  request.user_text = v.user_text;
  request.names_model = !v.material.model.reference.empty();
  request.conversation_id = start.conversation_id;
  request.slot_count = v.answering.slots;
  request.turn_start = start.turn_start;
  request.cancel = v.io.session.turn_cancel;
  // The thought shown at the turn's start stays open until the answer begins; no second one.
  call.thinking_open = v.thought_shown;

  // A message that waited while the machine slept is not answered late.
  v.answering.lane = v.io.svc.lane;
  if (!v.answering.lane.check_stale && v.io.session.frame_arrival_ms > 0 && v.io.session.app != nullptr) {
    const auto arrived = static_cast<uint64_t>(v.io.session.frame_arrival_ms);
    v.answering.lane.check_stale = [arrived, turns = chat_state(*v.io.session.app).turns] {
      return check_stale_chat_request(arrived, turns->activity, turns->clock());
    };
  }
}

// The streamed local answer unless a provider gave one, then the fast lane and the non-streamed
// calls when the stream gave nothing. False when the call ended the turn itself.
asio::awaitable<bool> stream_answer(const StreamView& v) {
  TurnAnswer& answer = v.answer;
  v.answering.model_start = v.answering.lane.clock->steady_now();
  // Readings that are in by now join the request; later ones are awaited once it has streamed,
  // and one that brings something takes the shown answer back and asks again with it.
  std::vector<std::vector<json>*> lists(1, &v.messages);
  lists.push_back(&v.model_call.messages);
  (void)co_await take_readings(v.io, v.reads, v.web, v.web_material, false, lists);
  co_await stream_local_answer(v.model_call, v.answering.lane, v.io.send, answer);
  if (answer.ended) co_return false;
  // A reply the person stopped is not asked again: what is still being read has no use.
  if (answer.cancelled) {
    v.reads.readings.cancel();
    v.reads.readings_beside = false;
  }
  const bool late = co_await take_readings(v.io, v.reads, v.web, v.web_material, true, lists);
  if (late) {
    log::out("[Route] a reading came while the answer streamed - the answer is asked again with it");
    ordered taken_back;
    taken_back["type"] = "replace";
    taken_back["text"] = "";
    co_await v.io.send(taken_back);
    answer = TurnAnswer{};
    co_await stream_local_answer(v.model_call, v.answering.lane, v.io.send, answer);
    if (answer.ended) co_return false;
  }
  co_await answer_with_local_fallbacks(v.model_call, v.answering.lane, v.web_material, v.io.send, answer);
  co_return true;
}

// Whether the provider chains below will be asked: the turn names a provider model, or it names
// none and the main agent names a cloud model.
asio::awaitable<bool> asks_a_provider(const TurnIo& io, const TurnModel& model) {
  if (!io.svc.node) co_return false;
  if (model.reference.find('/') != std::string::npos && !is_local_model_id(model.reference)) co_return true;
  if (!model.reference.empty() || !io.svc.node) co_return false;
  const RequestContext ctx = io.session.ctx;
  std::function<std::optional<std::string>()> read = [&svc = io.svc, ctx] {
    return svc.node->agents_setting(ctx);
  };
  const std::optional<std::string> agents = co_await off_io(io.session.app, std::move(read));
  co_return agents&& cloud_first_reference(sivo_online_model(agents).value_or("")).has_value();
}

// The cloud-first chain (the turn names no model and the main agent names a provider model),
// then the provider chain (the turn names provider/model). When a cloud model failed, the status
// names the local model that answers instead (`local_model`).
asio::awaitable<std::optional<ServedBy>> answer_from_providers(const ProvidersView& v) {
  if (!v.io.svc.node) co_return std::nullopt;
  const TurnModel& model = v.material.model;
  const ChatTurnStart& turn = v.start;
  const ProviderChainServices chain = v.io.svc.node->provider_chain(v.io.session.ctx);
  ProviderChainRequest request;
  request.messages = json(v.material.messages);
  request.interactive = v.interactive;
  request.turn_start = turn.turn_start;
  const auto spent =
      std::chrono::duration_cast<std::chrono::seconds>(v.io.svc.lane.clock->steady_now() - turn.turn_start);
  const auto remaining = std::chrono::seconds(static_cast<int64_t>(turn.reply_time_limit_secs)) - spent;
  request.first_content_limit = first_content_limit(*chain.env, std::max(remaining, std::chrono::seconds(1)));
  std::optional<ServedBy> served;
  std::optional<std::string> cloud_reference;
  if (model.reference.empty() && v.io.svc.node) {
    const RequestContext ctx = v.io.session.ctx;
    std::function<std::optional<std::string>()> read = [&svc = v.io.svc, ctx] {
      return svc.node->agents_setting(ctx);
    };
    const std::optional<std::string> agents = co_await off_io(v.io.session.app, std::move(read));
    if (agents) cloud_reference = cloud_first_reference(sivo_online_model(agents).value_or(""));
  }
  if (cloud_reference) {
    log::out(fmt::format("[CloudFirst] cloud priority active: {}", *cloud_reference));
    request.kind = ProviderChainKind::cloud_first;
    request.reference = *cloud_reference;
    asio::awaitable<std::optional<ServedBy>> run = run_provider_chain(request, chain, v.io.send, v.answer);
    served = co_await std::move(run);
  }
  if (!served && model.reference.find('/') != std::string::npos && !is_local_model_id(model.reference)) {
    request.kind = ProviderChainKind::provider;
    request.reference = model.reference;
    asio::awaitable<std::optional<ServedBy>> run = run_provider_chain(request, chain, v.io.send, v.answer);
    served = co_await std::move(run);
  }
  if (served) co_return served;
  // The visible fall-back to a local model.
  const std::string from = cloud_reference ? *cloud_reference : model.reference;
  if (from.empty() || is_local_model_id(from)) co_return std::nullopt;
  const std::string& active = v.material.active;
  const std::string to = active.empty() ? std::string(kDefaultFallbackLocalModel) : active;
  v.local_model = to;
  std::optional<providers::CooldownReason> recorded;
  if (chain.providers) recorded = chain.providers->recorded_state(split_provider_model(from).first);
  const std::string text = visible_fallback_text(from, to, recorded);
  log::out("[CloudFirst] VISIBLE fallback to local: " + text);
  ordered status;
  status["type"] = "response_status";
  status["content"] = text;
  status["stage"] = "model_fallback";
  status["from"] = from;
  status["to"] = to;
  status["elapsed_ms"] = ms_between(turn.turn_start, v.io.svc.lane.clock->steady_now());
  co_await v.io.send(status);
  co_return std::nullopt;
}

// The model the turn is accounted to: the provider's "{id}/{model}" when one served it.
void note_answered_by(AnswerLane& answering, const TurnAnswer& answer) {
  answering.answered_by = answering.served ? answer.response_model : answering.local_model;
}

}  // namespace sivo::chat::socket_turn
