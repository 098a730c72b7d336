#include "chat/turn/session_chat_turn.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <nlohmann/json.hpp>

#include "chat/commands/slash_commands.h"
#include "chat/context/request_shaping.h"
#include "chat/context/turn_history_cut.h"
#include "chat/decide/local_tagger.h"
#include "chat/history/device_abilities.h"
#include "chat/local/local_answer.h"
#include "chat/prompt/answering_model.h"
#include "chat/reply/directive_injection.h"
#include "chat/reply/output_contracts.h"
#include "chat/reply/reply_contracts.h"
#include "chat/reply/think_blocks.h"
#include "chat/state/achievements.h"
#include "chat/state/chat_state.h"
#include "chat/state/conversation_compaction.h"
#include "chat/state/chat_time_limits.h"
#include "chat/state/feature_flags.h"
#include "chat/turn/answer_continuation.h"
#include "chat/decide/desktop_route.h"
#include "chat/turn/chat_capture.h"
#include "chat/turn/chat_event_sink.h"
#include "chat/turn/chat_lane_completion.h"
#include "chat/turn/chat_mirror.h"
#include "chat/turn/chat_shell_command.h"
#include "chat/turn/chat_turn_run.h"
#include "chat/turn/continuous_work.h"
#include "chat/turn/document_ingest.h"
#include "chat/turn/image_description.h"
#include "chat/turn/image_model_offer.h"
#include "chat/turn/image_review.h"
#include "chat/turn/image_turn.h"
#include "chat/turn/local_fallbacks.h"
#include "chat/turn/local_lane_stream.h"
#include "chat/turn/music_video_turn.h"
#include "chat/turn/off_io.h"
#include "chat/turn/operator_handoff.h"
#include "chat/turn/plan_mode.h"
#include "chat/turn/reply_finishing.h"
#include "chat/turn/session_context_fit.h"
#include "chat/turn/session_provider_chain.h"
#include "chat/turn/session_turn_notes.h"
#include "chat/turn/session_turn_services.h"
#include "chat/turn/session_turn_start.h"
#include "chat/turn/session_web_step.h"
#include "chat/turn/side_read.h"
#include "chat/web/session_web_gate.h"
#include "chat/turn/signals_slot.h"
#include "chat/turn/sse_quick_read.h"
#include "chat/turn/turn_accounting.h"
#include "chat/turn/turn_event_objects.h"
#include "chat/turn/turn_memory.h"
#include "chat/turn/turn_notes.h"
#include "chat/turn/turn_prompt.h"
#include "chat/turn/turn_routing.h"
#include "chat/turn/turn_usage.h"
#include "chat/turn/video_turn.h"
#include "chat/turn/video_watch_services.h"
#include "chat/turn/video_watch_turn.h"
#include "chat/turn/web_citations.h"
#include "context/context_budget.h"
#include "context/token_estimate.h"
#include "core/elapsed_ms.h"
#include "core/http_reason.h"
#include "core/json.h"
#include "media/image/native_txt2img.h"
#include "media/music/plan/create_project.h"
#include "media/music/revise/revise_route.h"
#include "media/image/prompt_tests.h"
#include "core/json_depth.h"
#include "core/json_key_order.h"
#include "core/log.h"
#include "core/model_ref.h"
#include "core/text.h"
#include "core/word_count.h"
#include "db/stores/chat_turn_rows.h"
#include "db/stores/messages.h"
#include "http/async_fetch.h"
#include "lanes/engine_client.h"
#include "lanes/gpu_inventory.h"
#include "lanes/gpu_selection.h"
#include "media/image/image_catalog.h"
#include "media/image/image_job.h"
#include "media/image/image_plan.h"
#include "media/image/media_models.h"
#include "media/image/media_state.h"
#include "media/image/image_status.h"
#include "media/image/prompt_rules.h"
#include "media/video/native_video_plan.h"
#include "media/video/video_engines.h"
#include "media/video/video_job.h"
#include "media/video/video_settings.h"
#include "server/app_state.h"

namespace sivo::chat {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

// Clears the conversation's stored mandate when it is still the one this message wrote (its id
// before the bar): a later message's mandate is left alone.
asio::awaitable<void> forget_unstarted_mandate(const TurnRoutingServices& routing, int64_t conversation_id,
                                               int64_t user_message_id) {
  if (!routing.read_setting || !routing.write_setting || user_message_id < 1) co_return;
  const std::string key = continuous_mandate_key(conversation_id);
  const std::string ours = std::to_string(user_message_id) + "|";
  co_await run_step_off_io(routing, [&] {
    const std::optional<std::string> stored = routing.read_setting(key);
    if (stored && stored->starts_with(ours)) routing.write_setting(key, "");
  });
}

// The turn's model and how it is served, from the frame's model reference or the active model.
struct TurnModel {
  std::string reference;  // as the frame named it; empty when it named none
  std::string name;       // the model sent to the engine
  std::string engine_kind;
};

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

// Follows the pending note in the system message.
constexpr std::string_view kPendingNoteTail =
    " Do not mention or quote this note; just adjust your approach.";

// A turn's system message: the prompt with the note a run of short answers left, when there is one.
std::string with_pending_note(std::string system_prompt, const std::optional<std::string>& note) {
  if (note) system_prompt += "\n\n" + *note + std::string(kPendingNoteTail);
  return system_prompt;
}

// Whether a response source label ("local-stream:18080", "llama-nonstream:18080", ...) names the
// lane on `port`.
bool answered_on_port(std::string_view source, uint16_t port) {
  const size_t colon = source.rfind(':');
  return port != 0 && colon != std::string_view::npos && source.substr(colon + 1) == std::to_string(port);
}

ordered context_compressed_event() {
  ordered e;
  e["type"] = "system_nudge";
  e["stage"] = "context_compressed";
  return e;
}

// The response source of a reply that no model wrote.
constexpr std::string_view kSlashCommandSource = "chat-command";
constexpr std::string_view kMissingInputsSource = "missing-inputs";
constexpr std::string_view kChatCommandSource = "chat-shell";
constexpr std::string_view kCaptureSource = "chat-capture";
constexpr std::string_view kLongDocumentSource = "long-document";
constexpr std::string_view kPlanModeSource = "plan-mode";

// The lane a routed turn really takes on this node. Operator work is handed to the operator (on a
// node with its state); an image or video request is rendered by the node's media jobs; other
// media turns are answered directly.
TriageRoute session_lane_taken(TriageRoute routed, bool operator_served, bool media_turn) {
  switch (routed) {
    case TriageRoute::operator_work:
      return operator_served ? routed : TriageRoute::direct;
    case TriageRoute::media:
      return operator_served && media_turn ? routed : TriageRoute::direct;
    case TriageRoute::web:
    case TriageRoute::direct:
      break;
  }
  return routed;
}

// The turn as one record: its start (admission), its route, the model call, the answer with its
// failure note, and the web material the answer cites.
struct SessionTurnRecord {
  TurnRouteRecord route;
  TriageRoute lane = TriageRoute::direct;  // the lane the turn really takes
  LocalStreamRequest model_call;
  TurnAnswer answer;
  std::optional<std::string> web_attachments;  // {"web_sources": [...], "web_images": [...]} when cited
  bool web_material = false;                   // web research or tool output went into the request
};

// Told once when a side read ends, however it ends.
using ReadDone = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// A turn routed again on the record of a pre-think read that came after its answer had started:
// the admitted turn, the record, and what the first pass had read already and would not read again.
struct ResumedTurn {
  ChatTurnStart start;
  MessageSignals signals;
  json intent;                             // the routing's intent, without its acknowledgement
  std::optional<std::string> watched;      // the message as the linked video answers it
  std::optional<std::string> pending_note;  // the note of short answers the first pass took
  bool thought_shown = false;
};

// The socket's adapter of the chat turn (chat_turn_run.h): every event goes out as a text frame of
// the session, the client's stop ends the stream with the text so far, keepalives keep a long
// silence open, and a thinking call's reasoning budget and a looping answer's cut sit in the
// stream (local_lane_stream.cpp).
class SessionTurn final : public ChatTurnTransport {
 public:
  SessionTurn(ChatSocketSession& session, WsIn frame, const SessionTurnServices& services)
      : session_(session), frame_(std::move(frame)), svc_(services) {
    send_ = [this](const ordered& event) -> asio::awaitable<bool> {
      const bool sent = co_await send_session_event(session_, event);
      // The answer's first text is out: the reads held for it may ask the lane.
      if (event.is_object() && event.value("type", "") == "token") open_side_reads();
      co_return sent;
    };
  }

  // The same turn from its routing on, on a late record (take_late_signals).
  SessionTurn(ChatSocketSession& session, WsIn frame, const SessionTurnServices& services, ResumedTurn resumed)
      : SessionTurn(session, std::move(frame), services) {
    resumed_ = true;
    start_.emplace(std::move(resumed.start));
    user_text_ = start_->message_text;
    signals_slot_.label = "ws";
    signals_slot_.signals = resumed.signals;
    signals_ = std::move(resumed.signals);
    carried_intent_ = std::move(resumed.intent);
    watched_ = std::move(resumed.watched);
    session_.pending_system_note = std::move(resumed.pending_note);
    thought_shown_ = resumed.thought_shown;
  }

  // Admission: the frame becomes an admitted turn (or ends with the events admission sent), and
  // the reads beside the turn start. A resumed turn was admitted by its first pass.
  asio::awaitable<bool> admit() override {
    if (resumed_) co_return true;
    SessionAdmission admission = co_await admit_session_turn(session_, frame_, svc_.admission);
    if (!admission.turn) co_return false;
    start_.emplace(std::move(*admission.turn));
    user_text_ = start_->message_text;
    co_await start_side_reads();
    co_return true;
  }

  // Stated facts, the workflow and slash commands, then the routing: work for the operator is
  // relayed, a media request rendered, a question for missing inputs asked.
  asio::awaitable<bool> settle_without_model() override {
    const bool answered_early = co_await answer_before_routing();
    if (answered_early) co_return true;
    // An answer to an image model offer is recognised from its own words.
    const bool picked = co_await answer_image_offer_pick();
    if (picked) co_return true;
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    start_intent_read(executor);
    co_await read_thinking_setting();
    co_await watch_linked_video();
    const bool routed = co_await route();
    if (!routed) co_return true;
    if (record_.lane == TriageRoute::operator_work) {
      co_await relay_to_operator();
      co_return true;
    }
    if (record_.lane == TriageRoute::media) {
      // A picture is tried first, then a revision of the music video an earlier reply named, then
      // a new music video from an attached song, then a clip.
      if (record_.route.media_image_intent) {
        co_await answer_image_turn();
        co_return true;
      }
      if (record_.route.media_reference) {
        const std::optional<std::string> project = co_await music_video_project_of_conversation();
        if (project) {
          co_await answer_music_video_revision(*project);
          co_return true;
        }
      }
      if (record_.route.video_with_audio)
        co_await answer_music_video_creation();
      else
        co_await answer_video_turn();
      co_return true;
    }
    co_await read_file_mentions();
    co_return false;
  }

  // Files the message mentions with "@path" join its text before the chat lanes take it, each
  // through the account's own gate.
  asio::awaitable<void> read_file_mentions() {
    if (session_.app == nullptr || file_mentions_of(user_text_).empty()) co_return;
    server::AppState* app = session_.app;
    std::function<std::string()> read = [app, account = session_.ctx.account_id, owner = session_.owner,
                                         text = user_text_] {
      return with_file_mentions(*app, account, owner, text);
    };
    user_text_ = co_await off_io(session_.app, std::move(read));
  }

  asio::awaitable<bool> build_context() override {
    co_await send_(response_status_event(record_.route));
    co_await choose_model();
    const bool gathered = co_await gather_request_material();
    if (!gathered) co_return false;
    const bool fits = co_await fit_request();
    co_return fits;
  }

  // The reads beside this turn started at its admission, with the answer's prefill, and were
  // awaited, within their bound, before routing.
  asio::awaitable<void> answer_beside_side_reads(ChatAnswerRoad answer) override {
    co_await answer();
    open_side_reads();
    // An answer road that ended early leaves nothing to join: readings still running stop.
    readings_.cancel();
  }

  asio::awaitable<bool> start_answer() override {
    plan_reply_budget();
    co_return true;
  }

  // Remote providers answer first when the turn or the main agent names one; the local call is
  // planned either way, since the finish reads its messages.
  asio::awaitable<ProviderStep> ask_providers() override {
    local_model_ = model_.name;
    // A provider's answer is asked once: a turn that asks one waits for the readings and the
    // pre-think and intent reads first, and one those reads change is routed again before any
    // provider is asked.
    if (readings_beside_ || late_message_signals_pending(signals_slot_) || intent_read_.pending()) {
      const bool provider = co_await asks_a_provider();
      if (provider) open_side_reads();
      std::vector<std::vector<json>*> lists(1, &messages_);
      if (provider) (void)co_await take_readings(true, std::move(lists));
      if (provider) {
        const bool rerouted = co_await take_late_signals();
        if (rerouted) co_return ProviderStep::ended;
      }
    }
    served_ = co_await answer_from_providers(model_, active_, messages_, turn(), local_model_);
    answered_in_cloud_ = served_ && !served_->local_engine;
    co_await plan_local_call();
    if (!record_.answer.answered) co_return ProviderStep::not_answered;
    model_start_ = lane_.clock->steady_now();
    note_answered_by();
    co_return ProviderStep::answered;
  }

  asio::awaitable<bool> stream_engine() override {
    const bool streamed = co_await stream_answer();
    co_return streamed;
  }

  asio::awaitable<void> finish() override {
    const bool finished = co_await finish_answer();
    if (!finished) co_return;
    co_await account_turn();
    co_await deliver_and_save();
  }

 private:
  ChatTurnStart& turn() { return *start_; }

  // The routing's intent read starts first, then the pre-think read, which runs beside the turn
  // from here, told what the person's devices can do; the desktop-route read too, unless the local
  // tagger rules it out; and the answer's prefill. The recall's question embeddings are computed
  // from here too, so the recall finds them ready.
  asio::awaitable<void> start_side_reads() {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    side_reads_gate_ = std::make_shared<ReadDone>(executor, 1);
    if (message_shows_road(route_message())) open_side_reads();
    start_intent_read(executor);
    if (session_.app != nullptr) {
      start_turn_question_embeddings(*session_.app, session_.ctx, user_text_);
      signals_slot_ =
          start_message_signals_read(*session_.app, *chat_state(*session_.app).turns, executor, user_text_,
                                     turn().conversation_id, "ws", abilities_line(frame_), after_intent_read());
    }
    start_desktop_route_read(executor, user_text_);
    co_await start_answer_prefill(executor);
  }

  // The routing's intent read starts at admission, beside the steps before routing, and routing
  // waits for it only within its bound. It starts before the pre-think read: the lane takes
  // decision reads one at a time, and the routing that comes before the answer needs the intent
  // read, while the pre-think read runs beside the answer. A frame whose own intent routing trusts
  // asks no read; a resumed turn has the first pass's.
  void start_intent_read(const asio::any_io_executor& executor) {
    if (routing_started_) return;
    routing_started_ = true;
    routing_ = svc_.routing ? svc_.routing(session_.ctx) : TurnRoutingServices{};
    if (resumed_) return;
    const json client_intent =
        frame_.raw.is_object() && frame_.raw.contains("semantic_intent") ? frame_.raw["semantic_intent"] : json();
    if (!routing_.classify || !needs_server_read(client_intent)) return;
    intent_read_started_ = svc_.lane.clock->steady_now();
    intent_read_asked_->store(intent_read_started_);
    intent_read_done_ = std::make_shared<ReadDone>(executor, 1);
    intent_read_ = SideRead<json>(executor, [classify = routing_.classify, text = user_text_,
                                             done = intent_read_done_, gate = side_reads_gate_,
                                             limit = intent_wait_limit(*svc_.admission.env),
                                             asked = intent_read_asked_,
                                             clock = svc_.lane.clock]() -> asio::awaitable<json> {
      // Told however the read ends, so a read waiting behind it starts. A read whose frame is
      // destroyed unfinished (the node stopping while it waits) tells nobody: the read waiting
      // on it is being destroyed with it, and the channel's waiter is gone.
      auto tell = [done] { (void)done->try_send(boost::system::error_code{}); };
      try {
        co_await await_side_reads_gate(gate, limit);
        asked->store(clock->steady_now());
        json intent = co_await classify(text);
        tell();
        co_return intent;
      } catch (...) {
        tell();
        throw;
      }
    });
  }

  // What the pre-think read awaits before it asks the lane: the intent read's end, when one runs,
  // within the routing's bound for it, so the lane takes the read routing needs first.
  std::function<asio::awaitable<void>()> after_intent_read() {
    if (!intent_read_done_) {
      if (!side_reads_gate_) return {};
      return [gate = side_reads_gate_, limit = intent_wait_limit(*svc_.admission.env)]() {
        return await_side_reads_gate(gate, limit);
      };
    }
    return [done = intent_read_done_,
            limit = intent_wait_limit(*svc_.admission.env)]() -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      asio::steady_timer timer(co_await asio::this_coro::executor, limit);
      auto told = done->async_receive(asio::as_tuple(asio::use_awaitable));
      auto expire = timer.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)co_await (std::move(told) || std::move(expire));
    };
  }

  // The routing's classifier: the read started at admission, awaited within its bound; past it the
  // read is cancelled and routing goes on as if the classifier had given no read.
  TurnRoutingServices routing_with_early_intent() {
    TurnRoutingServices services = routing_;
    if (resumed_ && services.classify) {
      services.classify = [intent = carried_intent_](std::string) -> asio::awaitable<json> { co_return intent; };
      return services;
    }
    if (!intent_read_.pending()) return services;
    services.classify = [this](std::string) -> asio::awaitable<json> {
      open_side_reads();
      const std::chrono::milliseconds limit = intent_wait_limit(*svc_.admission.env);
      const auto wait_started = svc_.lane.clock->steady_now();
      SideRead<json>::Outcome outcome = SideRead<json>::Outcome::not_started;
      std::optional<json> read = co_await intent_read_.within(limit, &outcome);
      const auto now = svc_.lane.clock->steady_now();
      log::out(fmt::format("[IntentRoute] ws turn needed the intent read {}ms in; waited {}ms for it{}",
                           ms_between(intent_read_started_, now), ms_between(wait_started, now),
                           outcome == SideRead<json>::Outcome::waited_out ? ", went on without it" : ""));
      co_return read.value_or(json());
    };
    return services;
  }

  // The routing's classifier for a message that shows no road away from the chat itself: a read
  // that has answered is taken as it is; one still running is left to run beside the answer
  // (take_late_intent) and routing goes on as if the classifier had given no read.
  TurnRoutingServices routing_beside_intent() {
    TurnRoutingServices services = routing_;
    if (!intent_read_.pending()) return services;
    services.classify = [this](std::string) -> asio::awaitable<json> {
      std::optional<json> read = intent_read_.take_if_ready();
      const uint64_t in = ms_between(intent_read_started_, svc_.lane.clock->steady_now());
      if (read) {
        log::out(fmt::format("[IntentRoute] ws turn took the intent read {}ms in; it had answered", in));
        co_return std::move(*read);
      }
      if (intent_read_.pending())
        log::out(fmt::format(
            "[IntentRoute] ws turn routed on its message {}ms into the intent read; the read runs beside the answer",
            in));
      co_return json();
    };
    return services;
  }

  // Whether the message itself may take the turn away from the chat answer, before any intent is
  // read: operator words or the operator's name, one of the node's own tools, the operator mode, a
  // role prefix, a media job or shot it names, an audio attachment. Such work cannot be taken back,
  // so routing waits for the intent read on it.
  bool message_shows_road(const RouteMessage& message) const {
    TurnRouteRecord bare;
    derive_message_flags(bare, message);
    bool audio = false;
    if (message.attachments.is_array())
      for (const json& a : message.attachments) audio = audio || is_audio_attachment(a);
    return may_leave_chat(bare) || bare.media_reference || audio;
  }

  // The reads that run beside a chat answer (the intent and pre-think reads, the desktop-route
  // read, the weather and clock readings) ask the lane only once the answer's first text is out,
  // so the answer's first token does not share the engine with them; the gate opens earlier when
  // the turn waits for one of them or leaves the chat answer, and a read waits at it at most
  // `limit`.
  void open_side_reads() {
    if (side_reads_gate_) side_reads_gate_->close();
  }
  static asio::awaitable<void> await_side_reads_gate(std::shared_ptr<ReadDone> gate,
                                                     std::chrono::milliseconds limit) {
    if (!gate || !gate->is_open()) co_return;
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto opened = gate->async_receive(asio::as_tuple(asio::use_awaitable));
    auto expire = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)co_await (std::move(opened) || std::move(expire));
  }

  // The message as routing reads it.
  RouteMessage route_message() const {
    RouteMessage routed;
    routed.text = user_text_;
    routed.mode = frame_.mode;
    if (frame_.raw.is_object() && frame_.raw.contains("semantic_intent"))
      routed.semantic_intent = frame_.raw["semantic_intent"];
    routed.interaction_turn = frame_.interaction_turn;
    routed.attachments = frame_.attachments;
    if (start_) {
      routed.web_switch = start_->web_wanted;
      routed.conversation_id = start_->conversation_id;
      routed.user_message_id = start_->user_message_id;
    }
    return routed;
  }

  // The intent read that ran beside the answer, taken once: waited for within what is left of the
  // routing's bound for it from when it asked the lane; past that it is cancelled and the turn keeps the answer
  // it routed without it. None when no read ran beside the answer.
  asio::awaitable<std::optional<json>> take_late_intent() {
    if (!intent_read_.pending()) co_return std::nullopt;
    open_side_reads();
    const auto limit = intent_wait_limit(*svc_.admission.env);
    const auto spent =
        std::chrono::milliseconds(ms_between(intent_read_asked_->load(), svc_.lane.clock->steady_now()));
    const auto left = spent >= limit ? std::chrono::milliseconds(0) : limit - spent;
    SideRead<json>::Outcome outcome = SideRead<json>::Outcome::not_started;
    std::optional<json> read = co_await intent_read_.within(left, &outcome);
    log::out(fmt::format("[IntentRoute] ws turn took the intent read beside the answer {}ms in{}",
                         ms_between(intent_read_started_, svc_.lane.clock->steady_now()),
                         outcome == SideRead<json>::Outcome::waited_out ? ", past its bound - went on without it"
                         : read                                         ? ""
                                                                        : ", which gave nothing"));
    if (!read || !read->is_object()) co_return std::nullopt;
    co_return read;
  }

  // The answer's prompt as the turn builds it when its reads change nothing (the light list of a
  // small direct turn, else the session's system prompt with the running conversation; the pending
  // note; the message) is prefilled on the conversation's slot of the chat lane while the reads
  // that decide the turn run, so the answer that follows them reads only what they added. A turn
  // whose frame names a provider or an Ollama model is not answered on the lane.
  asio::awaitable<void> start_answer_prefill(const asio::any_io_executor& executor) {
    const int64_t conversation_id = turn().conversation_id;
    if (!svc_.prefill_turn_answer || conversation_id < 1 || session_.app == nullptr) co_return;
    const std::string named = frame_.model ? std::string(text::trim(*frame_.model)) : std::string();
    if (named.find('/') != std::string::npos && !named.starts_with("llama-server/")) co_return;
    context::MessageList prompt =
        turn_prompt_messages(session_.running_messages, session_.system_prompt, user_text_);
    std::optional<std::string> light_prompt;
    if (answer_may_be_light()) {
      asio::awaitable<std::optional<std::string>> lighter = take_light_message_list(session_, named, prompt);
      light_prompt = co_await std::move(lighter);
    }
    if (!prompt.empty() && context::message_role(prompt.front()) == "system")
      prompt.front()["content"] =
          with_pending_note(light_prompt.value_or(session_.system_prompt), session_.pending_system_note);
    svc_.prefill_turn_answer(executor, conversation_id, std::move(prompt));
  }

  // Whether the context fit would send the light list if the turn's reads find nothing that rules
  // it out (the turn routed direct, no deep thinking, no research). Records nothing.
  bool answer_may_be_light() const {
    const bool guarded = asks_exact_output(user_text_) || asks_hidden_instructions(user_text_) ||
                         !restricted_phrases_of(user_text_).empty();
    LightContextInputs light;
    light.history_messages = static_cast<size_t>(
        std::count_if(session_.running_messages.begin(), session_.running_messages.end(),
                      [](const json& m) { return context::message_role(m) != "system"; }));
    light.interactive = !guarded || is_interactive_reply(user_text_, std::nullopt);
    light.guarded = guarded;
    light.message = user_text_;
    light.may_be_light = chat_state(*session_.app).caches.light_context.may_be_light(start_->conversation_id);
    return light_context_fits(light);
  }

  // A thought shows first when the reply will be slow to start; then the turn waits for the read,
  // up to its limit.
  // A message that only states facts about the person, and the chat's own slash commands, are
  // answered here without routing; true when the turn was answered so.
  asio::awaitable<bool> answer_before_routing() {
    const bool indexed = co_await answer_long_document();
    if (indexed) co_return true;
    const bool ran_command = co_await answer_chat_command();
    if (ran_command) co_return true;
    const bool planned = co_await answer_plan_mode();
    if (planned) co_return true;
    if (!resumed_) thought_shown_ = co_await show_turn_start_thought(turn());
    // The wait is bounded by a setting: a read slower than that routes the message without it and
    // runs on beside the answer (take_late_signals).
    if (session_.app != nullptr) {
      const std::chrono::milliseconds wait = prethink_wait_limit(*svc_.admission.env);
      if (wait.count() > 0) open_side_reads();
      signals_ = co_await await_message_signals_within(signals_slot_, wait);
    }

    const bool answered_with_facts = co_await answer_with_learned_facts(turn(), signals_);
    if (answered_with_facts) co_return true;

    const bool ran_workflow = co_await answer_workflow_command();
    if (ran_workflow) co_return true;

    const bool looked = co_await answer_with_one_look();
    if (looked) co_return true;

    // Slash commands yield to a message that names a media job or shot (those words belong to the
    // media work).
    if (!svc_.slash_command || names_media_reference(user_text_)) co_return false;
    SayFromFacts writer = say_on_chat_lane();
    asio::awaitable<std::optional<std::string>> command =
        svc_.slash_command(session_.ctx, user_text_, std::move(writer));
    const std::optional<std::string> reply = co_await std::move(command);
    if (!reply) co_return false;
    co_await answer_without_model(turn(), *reply, kSlashCommandSource);
    co_return true;
  }

  // A message that asks to be told what one look at the screen or a page shows is answered with
  // that look: the desktop-route read started with the turn said the request drives the computer
  // (and did not say the person wants something changed), the one-look read says one look is
  // enough, and the message is not for the operator nor a slash command. True when the turn was
  // answered so.
  asio::awaitable<bool> answer_with_one_look() {
    // A slash command names its own road ("/operator ..." is for the operator).
    if (session_.app == nullptr || !desktop_read_ || frame_.mode.value_or("") == "operator" ||
        text::trim(user_text_).starts_with('/') || !may_ask_for_a_look(user_text_))
      co_return false;
    server::AppState& app = *session_.app;
    operator_::DesktopRouteCaches& caches = operator_::desktop_route_caches(app);
    const int64_t account = session_.ctx.account_id;
    const std::string key = operator_::route_cache_key(user_text_);
    // The read runs beside the turn: its verdict is waited for within its own budget and the wait
    // for the reads beside the answer that it may sit behind.
    const Clock& clock = *svc_.lane.clock;
    const auto until = clock.steady_now() + intent_wait_limit(*svc_.admission.env) +
                       operator_::kDesktopRoutePrefetchBudget + std::chrono::milliseconds(500);
    std::optional<bool> drive = caches.drive.find(account, key);
    while (!drive && clock.steady_now() < until) {
      // The tagger said the message asks for no desktop control: no read comes.
      if (desktop_read_->load() == kDesktopReadNotWanted) co_return false;
      asio::steady_timer tick(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
      co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
      drive = caches.drive.find(account, key);
    }
    if (drive != true || caches.told.find(account, key) == false) co_return false;
    // Named: the read keeps a reference to its ask until it is done.
    const operator_::DesktopRouteAsk ask = node_desktop_route_ask(app);
    asio::awaitable<std::optional<bool>> one_look =
        operator_::classify_one_look(ask, user_text_, svc_.lane.main_lane_port, caches, account);
    const std::optional<bool> enough = co_await std::move(one_look);
    if (enough != true) co_return false;
    asio::awaitable<std::string> looking =
        answer_with_capture(app, session_.owner, user_text_, node_image_description_services(app));
    const std::string reply = co_await std::move(looking);
    co_await answer_without_model(turn(), reply, kCaptureSource);
    co_return true;
  }

  // A pasted document (marked, or longer than 20,000 characters) is indexed into the sender's
  // memory; the reply says how many anchors were kept and the stored message becomes the marker.
  asio::awaitable<bool> answer_long_document() {
    const bool marked = user_text_.find("=== DOCUMENT START ===") != std::string::npos ||
                        user_text_.find("=== DOCUMENT END ===") != std::string::npos;
    if (session_.app == nullptr || !session_.app->database || (!marked && user_text_.size() <= 20000))
      co_return false;
    server::AppState* app = session_.app;
    const std::string model = frame_.model.value_or("");
    std::function<std::optional<DocumentIngest>()> index = [app, ctx = session_.ctx, model,
                                                            text = user_text_] {
      const db::MemoryAccess memory{
          .db = *app->database, .ctx = &ctx, .env = app->auth.env, .clock = app->auth.clock};
      return ingest_long_document(memory, model, text);
    };
    std::optional<DocumentIngest> ingest = co_await off_io(app, std::move(index));
    if (!ingest) co_return false;
    ChatTurnStart& start = turn();
    std::function<bool()> replace = [app, id = start.user_message_id, cid = start.conversation_id,
                                     marker = ingest->marker] {
      auto replaced = db::replace_user_message_content(*app->database, id, cid, marker);
      if (!replaced)
        log::err("[chat] the long document's marker was not stored: " + replaced.error().message);
      return replaced.value_or(false);
    };
    (void)co_await off_io(app, std::move(replace));
    start.message_text = ingest->marker;
    co_await answer_without_model(start, ingest->reply, kLongDocumentSource);
    co_return true;
  }

  // "!<command>": echoed, run (or refused) on this machine, and its output is the turn's answer.
  // Without the node's switch such a message is an ordinary chat message.
  asio::awaitable<bool> answer_chat_command() {
    if (session_.app == nullptr || !is_chat_command(user_text_) ||
        !chat_commands_enabled(*svc_.admission.env))
      co_return false;
    const std::string command = user_text_.substr(1);
    const ordered echo = content_event("token", "$ " + command + "\n");
    co_await send_(echo);
    const ChatCommandCaller caller{session_.ctx, session_.owner};
    asio::awaitable<std::string> running = run_chat_command(*session_.app, caller, command);
    const std::string reply = co_await std::move(running);
    co_await answer_without_model(turn(), reply, kChatCommandSource);
    co_return true;
  }

  // "/plan <task>": a read-only research loop on the operator's model writes a plan, which is the
  // turn's answer; nothing is handed to the operator.
  asio::awaitable<bool> answer_plan_mode() {
    const std::optional<std::string> task = plan_mode_task(user_text_);
    if (!task || session_.app == nullptr || !session_.app->database) co_return false;
    const ordered opening = content_event("token", fmt::format("Planning (read-only mode): {}\n\n", *task));
    co_await send_(opening);
    const PlanModeServices services = node_plan_mode_services(*session_.app, session_.ctx, *task);
    asio::awaitable<std::string> planning = run_plan_mode(services, *task);
    const std::string plan = co_await std::move(planning);
    co_await answer_without_model(turn(), plan, kPlanModeSource);
    co_return true;
  }

  // "/workflow <task>": the node's workflow command runs the fan-out here, before any hand-off to
  // the operator, relaying its events; the turn ends with its "done" event.
  asio::awaitable<bool> answer_workflow_command() {
    // The message as typed: "/workflow " with only blanks after it is the command (its usage line),
    // though the turn's own text has been trimmed to the bare word.
    const std::string typed = frame_.text.starts_with("/workflow ") ? frame_.text : user_text_;
    if (session_.app == nullptr || !typed.starts_with("/workflow ")) co_return false;
    const TurnWorkflowCommand command = chat_state(*session_.app).turns->run_workflow_command;
    if (!command) co_return false;
    auto running = command(session_.ctx, typed, send_);
    std::optional<TurnWorkflowReply> reply = co_await std::move(running);
    if (!reply) co_return false;
    if (reply->workflow.is_null()) {
      co_await answer_without_model(turn(), reply->reply, kSlashCommandSource);
      co_return true;
    }
    ordered done;
    done["type"] = "done";
    done["content"] = reply->reply;
    done["workflow"] = reply->workflow;
    co_await send_(done);
    session_.running_messages.push_back(role_message("user", turn().message_text));
    session_.running_messages.push_back(role_message("assistant", reply->reply));
    TurnSaveInputs inputs;
    inputs.final_answer = reply->reply;
    co_await save_session_turn(session_, turn(), std::move(inputs));
    co_return true;
  }

  asio::awaitable<void> read_thinking_setting() {
    if (!svc_.thinking_setting) co_return;
    const RequestContext ctx = session_.ctx;
    std::function<std::optional<std::string>()> read = [this, ctx] { return svc_.thinking_setting(ctx); };
    thinking_ = co_await off_io(session_.app, std::move(read));
  }

  // Routing: the intent, the operator decision, the lane and its status line. False when the turn
  // ended here (a question for the inputs the work is missing).
  asio::awaitable<bool> route() {
    ChatTurnStart& start = turn();
    const RouteMessage routed = route_message();
    std::function<asio::awaitable<void>(const std::string&)> send_ack = [this](const std::string& ack) {
      return send_thought(ack);
    };
    TurnRouteRecord route;
    // A message that shows its own road away from the chat waits for the intent read within its
    // bound; any other routes on what the message shows and the read runs beside the answer.
    const bool waits_for_intent = resumed_ || message_shows_road(routed);
    const TurnRoutingServices first_steps = waits_for_intent ? routing_with_early_intent() : routing_beside_intent();
    co_await route_before_signals(route, routed, first_steps, send_ack);
    // Work handed to the operator or to a media job cannot be taken back: a turn that may take
    // such a road waits for a pre-think read still running beside it, within the read's own
    // limits, and routes on its record.
    if (late_message_signals_pending(signals_slot_) && may_leave_chat(route)) {
      open_side_reads();
      const std::optional<MessageSignals> late = co_await await_late_message_signals(signals_slot_);
      if (late) signals_ = *late;
    }
    // A record that sends the turn to the operator without the message showing it: the intent
    // read, still running, is waited for within its bound and the turn routed with it.
    if (intent_read_.pending() && session_.app != nullptr && operator_needed(route, signals_)) {
      log::out("[IntentRoute] ws turn reads as work for the operator - waiting for the intent read");
      route = TurnRouteRecord{};
      const TurnRoutingServices waiting = routing_with_early_intent();
      co_await route_before_signals(route, routed, waiting, send_ack);
    }
    routed_ = routed;
    const auto turn_start = start.turn_start;
    std::function<uint64_t()> elapsed = [turn_start, clock = svc_.lane.clock] {
      return ms_between(turn_start, clock->steady_now());
    };
    asio::awaitable<RoutingOutcome> decide = route_after_signals(
        std::move(route), routed, signals_, thinking_setting_allows(thinking_), routing_, elapsed);
    RoutingOutcome outcome = co_await std::move(decide);
    record_.route = std::move(outcome.route);
    if (outcome.missing_inputs_reply) {
      co_await ask_for_missing_inputs(*outcome.missing_inputs_reply);
      co_return false;
    }
    // The operator's command words hand the message over whatever the routing read.
    if (operator_task_of(user_text_) != user_text_) record_.route.triage.route = TriageRoute::operator_work;
    announce_lane(record_.route);
    if (record_.lane != TriageRoute::direct) open_side_reads();
    co_return true;
  }

  // Whether the routing so far may send the turn away from the chat answer on the empty record:
  // words or an intent for the operator, the operator mode or a role prefix, a media intent.
  bool may_leave_chat(const TurnRouteRecord& route) const {
    return route.keywords || route.intent_operator || route.mode_flag || route.prefix.has_value() ||
           route.media_image_intent || route.media_video_intent || route.video_with_audio ||
           operator_task_of(user_text_) != user_text_;
  }

  // A message that points at a video is watched before it is routed and answered; the answer is
  // then written from the record of what was seen and said, or from why it could not be fetched.
  // A resumed turn has the first pass's record of it.
  asio::awaitable<void> watch_linked_video() {
    if (resumed_) co_return;
    if (!session_.app || (frame_.mode && text::ascii_lower(text::trim(*frame_.mode)) == "operator")) co_return;
    const std::optional<VideoWatchSource> source = video_watch_source(user_text_);
    if (!source) co_return;
    ordered watching;
    watching["type"] = "thinking_progress";
    watching["message"] = "Watching " + source->source + "…";
    watching["stage"] = "answer";
    co_await send_(watching);
    media::WatchRequest request;
    request.source = source->source;
    const media::WatchServices services = node_watch_services(*session_.app);
    auto report = co_await media::watch_video(*session_.app, std::move(request), services);
    const bool ok = report.has_value();
    const std::string record = ok ? media::format_video_watch_report(*report, 1800) : report.error().message;
    if (ok)
      log::out(fmt::format("[Watch] watched {} before answering", source->source));
    else
      log::err(fmt::format("[Watch] could not watch {}: {}", source->source, record));
    const std::string observed_at = svc_.images.time_of_day ? svc_.images.time_of_day() : std::string();
    watched_ = watched_video_message(source->source, ok, record, user_text_, observed_at);
  }

  // An image turn: the subject read from the message (or the routing's media prompt), the status
  // lines, the render through the node's image request (the attached picture as its reference),
  // and one "done" with the picture or why none was made, stored as the conversation's reply.
  // `held_back` is a picture request carried in the pick of an offered model, drawn once that
  // model is installed.
  asio::awaitable<void> answer_image_turn(std::optional<std::string> held_back = std::nullopt) {
    ChatTurnStart& start = turn();
    server::AppState& app = *session_.app;
    const std::string source = held_back ? *held_back : std::string(text::trim(user_text_));
    const std::string extracted = media::pick_media_prompt_text(held_back ? nullptr : &record_.route.intent, source);
    // The subject's wording rules shape the prompt; a blank composition keeps the extracted words.
    const std::string composed = compose_image_prompt(image_request_subject(extracted));
    const std::string prompt = text::trim(composed).empty() ? extracted : composed;
    const std::vector<std::string> pictures = image_references(frame_.attachments);
    const std::optional<std::string> reference =
        pictures.empty() ? std::nullopt : std::optional<std::string>(pictures.front());
    co_await send_(response_status_event(record_.route));

    // Quoted words are lettering: the text-accurate model draws them when it is installed.
    const bool lettering = contains_quoted_text(source) || contains_quoted_text(prompt);
    struct Readiness {
      bool model = false, runtime_up = false;
      std::optional<std::filesystem::path> lettering_model;
      bool lettering_loaded = false;
    };
    std::function<Readiness()> look = [&app, lettering] {
      Readiness r;
      const media::ModelDirs dirs = media::media_model_dirs(app);
      r.model = media::find_best_media_model(dirs, std::nullopt, {}).has_value();
      media::MediaRuntime& runtime = media::media_state(app).runtime;
      r.runtime_up = r.model && runtime.is_up();
      if (lettering)
        for (std::string_view name : kLetteringImageModels)
          if ((r.lettering_model = media::find_media_model_by_name(dirs, name))) break;
      // Whether the lettering model is loaded is the runtime's own word: the model its options
      // name. An unreadable answer counts as another model, so the switch is announced.
      if (r.lettering_model && r.runtime_up && app.http_client) {
        media::MediaClient client(*app.http_client, runtime.port());
        const auto options = client.get("/sdapi/v1/options", std::chrono::seconds(5));
        if (options && options->head.status >= 200 && options->head.status <= 299)
          if (const auto parsed = parse_json(options->body))
            r.lettering_loaded = media::loaded_model_name(*parsed).find("z_image") != std::string::npos;
      }
      return r;
    };
    const Readiness ready = co_await off_io(session_.app, std::move(look));
    if (!ready.model && !held_back) {
      co_await offer_image_models(start, source);
      co_return;
    }
    std::string reply;
    std::string url;
    if (!ready.model) {
      reply = media::describe_native_media_runtime(app, "image");
    } else {
      if (!ready.runtime_up) {
        ordered starting;
        starting["type"] = "token";
        starting["content"] = "Starting the local image runtime...\n";
        co_await send_(starting);
      }
      if (ready.lettering_model && !ready.lettering_loaded) {
        ordered switching;
        switching["type"] = "token";
        switching["content"] = "Switching to the text-accurate image model so the lettering comes out right...\n";
        co_await send_(switching);
      }
      ordered generating;
      generating["type"] = "token";
      generating["content"] = "Generating image...\n";
      co_await send_(generating);
      std::string final_prompt = prompt;
      if (std::optional<std::string> richer = co_await rewrite_image_prompt(prompt)) {
        final_prompt = *richer;
        ordered expanded;
        expanded["type"] = "token";
        expanded["content"] = "Prompt expanded for detail: " + final_prompt + "\n\n";
        co_await send_(expanded);
      }
      json options = json::object();
      if (reference) options["image_path"] = *reference;
      const int64_t account = session_.ctx.account_id;
      std::function<media::ImagePlan()> planning = [&app, &options, &prompt, account] {
        return media::resolve_comfyui_image_settings(media::image_plan_sources(app, account), options, prompt,
                                                     "sivo_chat_img");
      };
      media::ImagePlan plan = co_await off_io(session_.app, std::move(planning));
      // The studio, composition and realism clauses the image models follow, for the plan's family.
      final_prompt = media::apply_product_shot_prompt_rules(
          final_prompt, media::normalize_sdxl_model_mode(plan.model_mode), reference.has_value());
      media::ImageRequest image;
      image.body = json{{"prompt", final_prompt}};
      if (reference) image.body["reference_images"] = json::array({*reference});
      if (ready.lettering_model) image.body["native_model"] = ready.lettering_model->filename().string();
      image.account_id = account;
      image.origin = "chat_session";
      image.plan = std::move(plan);
      const json result = co_await media::run_image_request(app, std::move(image));
      const std::string swap_action = result.contains("vram_swap") && result["vram_swap"].is_object()
                                          ? result["vram_swap"].value("action", std::string())
                                          : std::string();
      if (auto e = result.find("error"); e != result.end() && e->is_string()) {
        const std::string error = e->get<std::string>();
        if (swap_action == "media_load_failed" || swap_action == "swap_failed_media_load")
          log::err("[Sivo] chat image auto-start of media runtime failed: " + error);
        if (swap_action == "media_load_failed" || swap_action == "swap_failed_media_load" ||
            swap_action == "media_health_timeout") {
          reply = co_await missing_runtime_reply(
              start, "the local image runtime did not come up, so the picture cannot be made here right now, and "
                     "this is what is missing");
        } else {
          log::err("native sd-server image generation failed: " + error);
          reply = image_turn_failure(error);
        }
      } else if (url = result.value("url", std::string()); url.empty()) {
        reply = co_await missing_runtime_reply(
            start, "nothing came back from the local image runtime, so there is no picture, and this is what is "
                   "missing");
      } else {
        reply = image_turn_reply(url, source, reference.has_value());
        // The picture looked at against the words that asked for it, by the vision lane.
        std::string file = result.value("path", std::string());
        if (file.empty()) file = result.value("file", std::string());
        if (!file.empty()) {
          auto reviewing = review_generated_image_text(svc_.images, file, source);
          if (std::optional<std::string> line = co_await std::move(reviewing)) reply += "\n\n" + *line;
        }
      }
    }
    ordered done;
    done["type"] = "done";
    done["content"] = reply;
    if (!url.empty()) {
      done["image_url"] = url;
      done["engine"] = "native_sd_server";
    }
    co_await send_media_done(start, done);
  }

  // Why no picture came: the media runtime's facts worded on the chat lane (else as a table).
  asio::awaitable<std::string> missing_runtime_reply(ChatTurnStart& start, std::string fact) {
    server::AppState& app = *session_.app;
    std::function<ChatFacts()> gather = [&app] { return media::describe_missing_media_runtime(app); };
    const ChatFacts rows = co_await off_io(session_.app, std::move(gather));
    const SayFromFacts writer = say_on_chat_lane();
    asio::awaitable<std::string> say = say_facts_or_table(writer, rows, start.message_text, std::move(fact));
    co_return co_await std::move(say);
  }

  // No image model here: the fetchable ones that would run on this device, worded from the facts,
  // with a card to pick one (or none when nothing fits), as the turn's one "done".
  asio::awaitable<void> offer_image_models(ChatTurnStart& start, const std::string& picture) {
    std::function<ImageDeviceFacts()> measure = [] {
      ImageDeviceFacts device;
      device.ram_gb = ram_gb_of_bytes(lanes::read_mem_total_mb() << 20);
      for (const lanes::GpuInfo& gpu : lanes::detect_gpus())
        if (gpu.vram_mb > device.vram_total_mb) {
          device.vram_total_mb = gpu.vram_mb;
          device.gpu_name = gpu.name;
        }
      return device;
    };
    const ImageDeviceFacts device = co_await off_io(session_.app, std::move(measure));
    const json catalog = media::builtin_image_model_catalog(media::image_pack_owner(media::media_env(*session_.app)));
    const std::vector<FittingImageModel> fits = fitting_image_models(catalog, device);
    const ChatFacts rows = image_offer_fact_rows(device, fits, picture, catalog);
    // Named: the reply coroutine keeps a reference to the writer until it is done.
    const SayFromFacts writer = say_on_chat_lane();
    asio::awaitable<std::string> say =
        say_facts_or_table(writer, rows, start.message_text, image_offer_fact_sentence(!fits.empty()));
    const std::string text = co_await std::move(say);
    ordered done;
    done["type"] = "done";
    done["content"] = image_offer_reply(text, fits, picture);
    done["image_model_offer"] = image_model_offer_object(device, fits, picture);
    co_await send_media_done(start, done);
  }

  // The person's answer to an offer: the decline, or the picked model installed with its progress
  // told line by line, then the picture carried in the pick drawn in this same turn. False when
  // the message is not such an answer.
  asio::awaitable<bool> answer_image_offer_pick() {
    if (!session_.app) co_return false;
    const auto models = media::list_downloadable_image_models(
        media::builtin_image_model_catalog(media::image_pack_owner(media::media_env(*session_.app))));
    ImageOfferAnswer pick = read_image_offer_answer(user_text_, models);
    if (pick.kind == ImageOfferAnswer::Kind::not_an_answer) co_return false;
    ChatTurnStart& start = turn();
    ordered done;
    done["type"] = "done";
    if (pick.kind == ImageOfferAnswer::Kind::declined) {
      done["content"] = std::string(kImageOfferDeclined);
      co_await send_media_done(start, done);
      co_return true;
    }
    // Downloads fill the device's disk: a pick is the owner's alone.
    if (session_.ctx.account_id != kOwnerAccountId || !session_.install_image_model) {
      done["content"] = "Only this device's owner can install models.";
      co_await send_media_done(start, done);
      co_return true;
    }
    auto last = std::make_shared<std::string>();
    ChatSocketSession::ImageInstallTell tell = [this, last](std::string line) -> asio::awaitable<void> {
      *last = line;
      ordered progress;
      progress["type"] = "token";
      progress["content"] = line + "\n";
      co_await send_(progress);
    };
    auto installing = session_.install_image_model(*pick.model, tell);
    co_await std::move(installing);
    server::AppState& app = *session_.app;
    std::function<bool()> installed = [&app] {
      return media::find_best_media_model(media::media_model_dirs(app), std::nullopt, {}).has_value();
    };
    const bool ready = co_await off_io(session_.app, std::move(installed));
    if (ready && pick.follow_up) {
      co_await answer_image_turn(*pick.follow_up);
      co_return true;
    }
    if (ready)
      done["content"] = *last + " Ask me for a picture and I will draw it now.";
    else
      done["content"] = text::trim(*last).empty() ? std::string(kImageInstallSilent) : *last;
    co_await send_media_done(start, done);
    co_return true;
  }

  // A short prompt enriched by the main chat lane (25 s at most); none when it is not short, the
  // lane does not answer or its text is not usable.
  asio::awaitable<std::optional<std::string>> rewrite_image_prompt(const std::string& prompt) {
    const std::string trimmed(text::trim(prompt));
    const size_t words = text::count_words(trimmed);
    if (words < 1 || words > 30 || !svc_.images.http) co_return std::nullopt;
    HttpRequest post = lanes::lane_post_request(svc_.images.api_keys.get(), svc_.lane.main_lane_port,
                                                lanes::kEngineCompletionPath,
                                                dump_json(prompt_rewrite_request_body(trimmed)),
                                                std::chrono::seconds(25));
    auto response = co_await fetch_awaitable(*svc_.images.http, std::move(post));
    if (!response || response->head.status < 200 || response->head.status > 299) co_return std::nullopt;
    const json reply = parse_json_or_discarded(response->body);
    if (!reply.is_object() || !reply.contains("content") || !reply["content"].is_string()) co_return std::nullopt;
    co_return accepted_prompt_rewrite(reply["content"].get<std::string>(), trimmed);
  }

  // A media turn's one "done", then the exchange kept for the next turn and stored as the reply.
  asio::awaitable<void> send_media_done(ChatTurnStart& start, const ordered& done) {
    const std::string reply = done.value("content", std::string());
    co_await send_(done);
    session_.running_messages.push_back(role_message("user", start.message_text));
    session_.running_messages.push_back(role_message("assistant", reply));
    TurnSaveInputs inputs;
    inputs.final_answer = reply;
    co_await save_session_turn(session_, start, std::move(inputs));
  }

  // A music video from the message: the song and the words after "Lyrics:" go to the create
  // operation as this account's request; one "done" carries the reply and its answer. Without
  // the song or the words the turn asks for them and starts nothing.
  asio::awaitable<void> answer_music_video_creation() {
    ChatTurnStart& start = turn();
    const MusicVideoInputs in = music_video_inputs(user_text_, frame_.attachments);
    ordered done;
    done["type"] = "done";
    if (auto ask = music_video_missing_inputs_reply(in)) {
      done["content"] = *ask;
      co_await send_media_done(start, done);
      co_return;
    }
    co_await send_(response_status_event(record_.route));
    const json answer = co_await media::music::create_music_video_project(
        *session_.app, session_.ctx.account_id, music_video_creation_body(user_text_, in));
    done["content"] = music_video_creation_reply(answer);
    done["music_video_project"] = answer;
    co_await send_media_done(start, done);
  }

  // The job id of the music video an earlier message of the conversation named (the newest 120
  // messages, newest first).
  asio::awaitable<std::optional<std::string>> music_video_project_of_conversation() {
    const int64_t cid = turn().conversation_id;
    if (cid < 1 || !session_.app->database) co_return std::nullopt;
    std::function<std::optional<std::string>()> find = [app = session_.app, cid]() -> std::optional<std::string> {
      auto rows = db::recent_messages(*app->database, cid, 120);
      if (!rows || !rows->is_array()) return std::nullopt;
      std::vector<std::string> contents;
      for (auto it = rows->rbegin(); it != rows->rend(); ++it)
        if (it->is_object() && it->contains("content") && (*it)["content"].is_string())
          contents.push_back((*it)["content"].get<std::string>());
      return find_music_video_job_id(contents);
    };
    co_return co_await off_io(session_.app, std::move(find));
  }

  // A revision of that project: the shots the message names and its performer words go to the
  // revise operation as this account's request; one "done" carries the reply and its answer.
  asio::awaitable<void> answer_music_video_revision(const std::string& project) {
    ChatTurnStart& start = turn();
    co_await send_(response_status_event(record_.route));
    const media::music::CandidateChecks checks = media::music::node_candidate_checks(*session_.app);
    const media::music::ProjectAnswer revised = co_await media::music::revise_music_video_project(
        *session_.app, session_.ctx.account_id, project, music_video_revision_body(user_text_), &checks);
    // The operation answers like its route; a status without a JSON object is named as such.
    const json answer = revised.body.is_object()
                            ? revised.body
                            : json{{"error", "Music-video revision controller returned " +
                                                 std::to_string(revised.status) + " " + std::string(http_reason_phrase(revised.status))}};
    ordered done;
    done["type"] = "done";
    done["content"] = music_video_revision_reply(project, answer, user_text_);
    done["music_video_project"] = answer;
    co_await send_media_done(start, done);
  }

  // A video turn: the status line, the render through the node's video job, and one "done" that
  // links the clip (or says why none was made), stored as the conversation's reply.
  asio::awaitable<void> answer_video_turn() {
    ChatTurnStart& start = turn();
    server::AppState& app = *session_.app;
    VideoTurnInputs in;
    in.prompt = std::string(text::trim(user_text_));
    if (frame_.attachments.is_array())
      for (const json& a : frame_.attachments) {
        if (!a.is_object()) continue;
        std::string path;
        for (const char* key : {"path", "url"})
          if (auto p = a.find(key); p != a.end() && p->is_string() && path.empty())
            path = p->get<std::string>();
        if (path.empty()) continue;
        const std::string kind =
            text::ascii_lower(a.value("kind", a.value("mime", a.value("type", std::string()))));
        const std::string lower = text::ascii_lower(path);
        const bool video = kind.starts_with("video") || lower.ends_with(".mp4") || lower.ends_with(".mov") ||
                           lower.ends_with(".webm");
        const bool image = kind.starts_with("image") || lower.ends_with(".png") || lower.ends_with(".jpg") ||
                           lower.ends_with(".jpeg") || lower.ends_with(".webp");
        if (video && !in.video_path) in.video_path = path;
        if (image && !video && !in.image_path) in.image_path = path;
      }
    if (frame_.raw.is_object())
      if (auto policy = frame_.raw.find("device_policy"); policy != frame_.raw.end())
        in.device_policy = *policy;
    std::function<bool()> installed = [&app] {
      return media::find_native_video_model_file(media::media_model_dirs(app)).has_value();
    };
    in.native_video_installed = co_await off_io(session_.app, std::move(installed));
    // The person's stored video defaults, resolved for no request of its own.
    std::function<media::ComfyVideoSettings()> plan = [&app, account = session_.ctx.account_id] {
      return media::resolve_comfyui_video_settings(media::video_settings_sources(app, account), json::object());
    };
    in.plan = co_await off_io(session_.app, std::move(plan));
    co_await send_(response_status_event(record_.route));
    ordered status;
    status["type"] = "token";
    status["content"] = video_turn_status(in);
    co_await send_(status);
    if (in.video_path && !in.image_path) {
      Result<std::string> frame = co_await media::extract_video_continuity_frame(app, *in.video_path);
      if (frame)
        in.continuity_frame = *frame;
      else
        log::err("[Video] chat continuity frame skipped: " + frame.error().message);
    }
    json request = chat_video_request(in);
    json result;
    if (request.value("engine", std::string()) == "none") {
      result = json{
          {"error",
           "Local video generation is paused by this device's current battery or thermal policy. Plug in, "
           "cool the device, or retry when local Creator mode is available."}};
    } else {
      media::VideoRequest video;
      video.body = std::move(request);
      video.account_id = session_.ctx.account_id;
      video.origin = "chat_session";
      result = co_await media::run_video_request(app, std::move(video));
    }
    const std::string reply = video_turn_reply(in, result);
    ordered done;
    done["type"] = "done";
    done["content"] = reply;
    done["video_url"] = result.is_object() && result.contains("url") && result["url"].is_string()
                            ? result["url"].get<std::string>()
                            : std::string();
    done["engine"] = result.is_object() && result.contains("engine") && result["engine"].is_string()
                         ? result["engine"].get<std::string>()
                         : std::string();
    co_await send_media_done(start, done);
  }

  // The question for what the work is missing is the turn's answer; the conversation remembers
  // which message asked it.
  asio::awaitable<void> ask_for_missing_inputs(const std::string& question) {
    ChatTurnStart& start = turn();
    const std::optional<int64_t> asked = co_await answer_without_model(start, question, kMissingInputsSource);
    if (!asked || !routing_.write_setting || start.conversation_id < 1) co_return;
    const std::string key = missing_inputs_asked_key(start.conversation_id);
    const std::string value = std::to_string(*asked);
    std::function<bool()> write = [this, key, value] {
      routing_.write_setting(key, value);
      return true;
    };
    co_await off_io(session_.app, std::move(write));
  }

  // The turn's route status, the operator's run on the socket, then the turn's end with the run's
  // closing words (which the run's closing has stored already).
  asio::awaitable<void> relay_to_operator() {
    ChatTurnStart& start = turn();
    co_await send_(response_status_event(record_.route));
    // From here the turn answers nothing itself: it relays a build. Its hold on the builds goes
    // now, or another message's reply meanwhile would leave them (this run among them) paused
    // after that reply ended, for the whole pause window at every step, until this run ends.
    start.build_yield_hold.reset();
    OperatorHandoff handoff{session_.ctx.account_id, start.conversation_id, user_text_, frame_.raw, {}};
    // A standing mandate keeps working after this run, its first pass, once the run has started.
    const bool mandate = signals_.continuous_mandate && start.conversation_id >= 1;
    auto loop_started = std::make_shared<bool>(false);
    if (mandate) {
      server::AppState* app = session_.app;
      const int64_t account = session_.ctx.account_id;
      const int64_t cid = start.conversation_id;
      const int64_t user_message = start.user_message_id;
      handoff.on_run_started = [app, account, cid, user_text = user_text_, user_message, loop_started] {
        *loop_started = true;
        spawn_continuous_work_loop(*app, account, cid, user_text, false, user_message);
      };
    }
    asio::awaitable<OperatorHandoffEnd> handing =
        hand_turn_to_operator(*session_.app, std::move(handoff), operator_handoff_io(start.conversation_id));
    const OperatorHandoffEnd ended = co_await std::move(handing);
    // A mandate whose own run never started (the operator was busy, or the message was queued)
    // has no loop to keep it: its stored record goes, or the node's next start would resume a
    // loop for a run that is long over and the conversation's closing messages would stay held.
    if (mandate && !*loop_started)
      co_await forget_unstarted_mandate(routing_, start.conversation_id, start.user_message_id);
    record_.answer.text = ended.closing;
    record_.answer.answered = true;
    record_.answer.source = "operator";
    ordered done = done_event(record_.answer, ended.closing, "");
    if (!ended.result.is_null()) done["result"] = ordered_json_copy(ended.result);
    if (ended.queued_job) {
      done["job_id"] = *ended.queued_job;
      done["status"] = "queued";
    }
    co_await send_(done);
    mirror_done_event(*session_.app, session_.ctx, start.conversation_id, session_.origin, ended.closing);
    if (ended.panel_offer) {
      const ordered offer = ordered(*ended.panel_offer);
      co_await send_(offer);
    }
    // The next turn sees the exchange; a message typed while the run was finishing comes next.
    session_.running_messages.push_back(json{{"role", "user"}, {"content", user_text_}});
    session_.running_messages.push_back(json{{"role", "assistant"}, {"content", ended.closing}});
    if (ended.next_message) session_.queued_message = ended.next_message;
  }

  // The model, and the running conversation held under its history cap.
  asio::awaitable<void> choose_model() {
    ChatTurnStart& start = turn();
    if (svc_.active_model) active_ = co_await svc_.active_model();
    model_ = turn_model_of(frame_.model, active_);
    // The running conversation grows by one exchange a turn: it is held under the history cap
    // (admission does so only when the conversation changes). The end of the last turn may have
    // done so already for this model.
    const bool capped_already = session_.history_capped_for == model_.name;
    session_.history_capped_for.reset();
    if (svc_.cap_history && !start.context_rebuilt && !capped_already)
      co_await svc_.cap_history(start.conversation_id, model_.name, session_.running_messages);
  }

  // The prompt (the session's system prompt, the running conversation and the message) and what
  // joins it: the web step (web need, clock and weather, research) or what the vision lane saw in
  // the message's pictures, the per-turn notes, and a device action the read named. False when a
  // send failed and the turn ends.
  asio::awaitable<bool> gather_request_material() {
    ChatTurnStart& start = turn();
    messages_ = turn_prompt_messages(session_.running_messages, session_.system_prompt, user_text_);
    pictures_ = image_references(frame_.attachments);
    const auto web_started = svc_.lane.clock->steady_now();
    if (!watched_) co_await recall_memory_for_answer();
    if (watched_) {
      // The video watched for this message is what the answer is written from.
      set_last_user_message(messages_, *watched_);
    } else if (pictures_.empty() && readings_may_follow()) {
      // No web research is wanted: what the step may still bring (a weather reading, the clock) is
      // read beside the answer. The frustration hint needs no read and joins the message now.
      TurnWebResult hint;
      hint.frustration_hint = web::frustration_hint(user_text_);
      apply_turn_web_result(*session_.app, hint, messages_);
      took_readings_road_ = true;
      co_await start_readings_beside_answer();
    } else if (pictures_.empty()) {
      open_side_reads();
      TurnWebResult stepped = co_await run_session_web_step(session_, start, frame_, signals_slot_, messages_,
                                                            send_, svc_.lane.main_lane_port, model_.name,
                                                            record_.route.intent,
                                                            recall_taken_ ? &recalled_ : nullptr);
      web_ = std::move(stepped);
    } else {
      auto looking = describe_attached_images(user_text_, pictures_, svc_.images, send_);
      const std::optional<std::string> seen = co_await std::move(looking);
      if (seen) set_last_user_message(messages_, *seen);
    }
    if (web_.ended) co_return false;
    web_step_ms_ =
        pictures_.empty() && !watched_ ? ms_between(web_started, svc_.lane.clock->steady_now()) : 0;
    // Pages and readings from outside now shape the answer: tool calls keep to read-only tools.
    record_.web_material = web_.researched || web_.live_context.has_value();
    // The per-turn notes: who is typing, settled specifics, standing rules, words to avoid.
    asio::awaitable<context::MessageList> noted =
        add_session_turn_notes(session_, start, signals_, std::move(messages_));
    messages_ = co_await std::move(noted);
    co_await route_device_action();
    co_return true;
  }

  // Whether the web step may run beside the answer: a direct turn the lane or a provider answers
  // that wants no web research (no switch, no web intent, no need of current facts, or an observed
  // app action). Such a step sends nothing and searches nothing; it only reads the weather and the
  // clock, which the answer joins when they bring something.
  bool readings_may_follow() {
    if (session_.app == nullptr || !chat_state(*session_.app).turns->run_web_step) return false;
    if (record_.lane != TriageRoute::direct) return false;
    return !web_research_wanted_with(signals_);
  }

  // Whether this turn wants web research when its pre-think read is `signals`.
  bool web_research_wanted_with(const MessageSignals& signals) {
    TurnWebRequest wanted;
    wanted.observed_action = observed_app_action(frame_.raw);
    wanted.web_switch = turn().web_wanted;
    wanted.intent = record_.route.intent;
    wanted.signals = signals;
    return web::web_research_wanted(wanted);
  }

  // What the memory holds that bears on the message joins it before the answer is asked. Whether
  // the person's own entries may show does not wait on the pre-think read, which a lane without a
  // slot to spare never runs: a read in hand that asks about their past lets them show, and so
  // does a store that reaches the message by meaning or by words.
  asio::awaitable<void> recall_memory_for_answer() {
    if (!svc_.recall_memory) co_return;
    const RequestContext ctx = session_.ctx;
    const int64_t conversation_id = turn().conversation_id;
    const std::string query = recall_query(user_text_, signals_.recall_topics);
    const bool personal = signals_.asks_about_own_past;
    std::function<std::optional<json>()> recall = [this, ctx, conversation_id, query, personal] {
      return svc_.recall_memory(ctx, conversation_id, query, personal);
    };
    recalled_ = co_await off_io(session_.app, std::move(recall));
    recall_taken_ = true;
    std::atomic<uint64_t> unowned{0};
    std::atomic<uint64_t>& injected =
        session_.app != nullptr ? chat_state(*session_.app).caches.injected_chars : unowned;
    messages_ = inject_recalled_memory(messages_, recalled_, injected);
  }

  asio::awaitable<void> start_readings_beside_answer() {
    TurnWebRequest request = co_await session_web_request(session_, turn(), frame_, signals_slot_,
                                                          svc_.lane.main_lane_port, model_.name, record_.route.intent);
    request.recall_taken = recall_taken_;
    request.recalled = recalled_;
    // Named before use: g++ 12 miscompiles a co_await among a call's arguments.
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    std::function<asio::awaitable<TurnWebResult>()> work =
        [step = chat_state(*session_.app).turns->run_web_step, request = std::move(request), gate = side_reads_gate_,
         limit = intent_wait_limit(*svc_.admission.env)]() -> asio::awaitable<TurnWebResult> {
      co_await await_side_reads_gate(gate, limit);
      co_return co_await step(request);
    };
    readings_started_ = svc_.lane.clock->steady_now();
    readings_ = SideRead<TurnWebResult>(executor, std::move(work));
    readings_beside_ = true;
  }

  // The readings beside the answer, taken once: at once when `wait` is false (none while they still
  // run), else waited for within their bound. What they bring joins `lists`; true when that is a
  // clock note or a live reading the answer must be written from.
  asio::awaitable<bool> take_readings(bool wait, std::vector<std::vector<json>*> lists) {
    if (!readings_beside_) co_return false;
    std::optional<TurnWebResult> got;
    if (wait) {
      // The readers' own bound, and room for the recall check the step makes before them.
      const auto limit = readings_wait_limit(*svc_.admission.env) + std::chrono::seconds(10);
      got = co_await readings_.within(std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    } else {
      got = readings_.take_if_ready();
      if (!got && readings_.pending()) co_return false;
    }
    readings_beside_ = false;
    log::out(fmt::format("[Route] weather and clock read beside the answer: {} ({}ms after they started)",
                         got ? (got->message_note || got->live_context ? "joined the answer" : "nothing to add")
                             : "no reading",
                         ms_between(readings_started_, svc_.lane.clock->steady_now())));
    if (!got) co_return false;
    got->frustration_hint.reset();  // joined the message already
    web_ = std::move(*got);
    record_.web_material = web_.researched || web_.live_context.has_value();
    const bool adds = web_.message_note.has_value() || web_.live_context.has_value();
    if (adds)
      for (std::vector<json>* list : lists) apply_turn_web_result(*session_.app, web_, *list);
    co_return adds;
  }

  // An ability the read named runs on the window's device or goes to another of the person's
  // devices; the reply then acknowledges the dispatched call.
  asio::awaitable<void> route_device_action() {
    const ChatTurnStart& start = turn();
    if (!svc_.route_device || !signals_.device_action || start.conversation_id < 1) co_return;
    const DeviceAction call{*signals_.device_action, signals_.device_target, signals_.device_argument};
    std::function<asio::awaitable<bool>(json)> send_frame = [this](json frame) -> asio::awaitable<bool> {
      const bool sent = co_await send_session_event(session_, frame);
      co_return sent;
    };
    asio::awaitable<std::optional<std::string>> route =
        svc_.route_device(session_.ctx, call, frame_abilities(frame_), user_text_, start.conversation_id,
                          std::move(send_frame));
    const std::optional<std::string> described = co_await std::move(route);
    if (described)
      messages_.insert(messages_.empty() ? messages_.end() : messages_.end() - 1,
                       json{{"role", "system"}, {"content", device_action_note(*described)}});
  }

  // The window, the history cut, the light list of a small turn, and the fit test: a request that
  // cannot fit is refused, never sent cut. False after the refusal.
  asio::awaitable<bool> fit_request() {
    const ChatTurnStart& start = turn();
    const uint32_t prompt_tokens = context::estimate_prompt_tokens(model_.name, messages_);
    if (svc_.resolve_window) window_ = co_await svc_.resolve_window(model_.name, prompt_tokens);
    guarded_ = asks_exact_output(user_text_) || asks_hidden_instructions(user_text_) ||
               !restricted_phrases_of(user_text_).empty();
    // A guarded reply is shown as it arrives only when the person wants it brief and nothing but a
    // word ban guards it; otherwise it is held back until it has been checked.
    std::optional<bool> brief_reply;
    if (signals_.brief_reply != SignalAnswer::unknown)
      brief_reply = signals_.brief_reply == SignalAnswer::yes;
    interactive_ = !guarded_ || is_interactive_reply(user_text_, brief_reply);
    SessionFitInputs fit_in;
    fit_in.model = model_.name;
    fit_in.window = window_.context_window;
    fit_in.window_record = window_;
    fit_in.reply_limit = turn_reply_room(window_.context_window, prompt_tokens).reserve;
    fit_in.history_messages = static_cast<size_t>(
        std::count_if(session_.running_messages.begin(), session_.running_messages.end(),
                      [](const json& m) { return context::message_role(m) != "system"; }));
    fit_in.routed_direct = record_.lane == TriageRoute::direct;
    fit_in.workload_word = triage_route_name(record_.lane);
    fit_in.deep_think = record_.route.triage.deep_think;
    fit_in.has_research_context = web_.researched;
    fit_in.guarded = guarded_;
    fit_in.interactive = interactive_;
    fit_in.signals = &signals_;
    fit_in.carries_recall = recalled_.has_value();
    fit_in.message = user_text_;
    fit_in.conversation_id = start.conversation_id;
    fit_in.user_message_id = start.user_message_id;
    fit_in.has_reference_image = !pictures_.empty();
    fit_in.web_step_ms = web_step_ms_;
    fit_in.web_enabled = start.web_wanted;
    fit_ = co_await fit_session_turn(session_, fit_in, messages_);
    if (fit_.refusal) {
      const ordered done = content_event("done", *fit_.refusal);
      co_await send_(done);
      co_return false;
    }
    // A run of very short answers left a note for this turn's system message.
    system_prompt_ = with_pending_note(fit_.light_system_prompt.value_or(session_.system_prompt),
                                       session_.pending_system_note);
    used_pending_note_ = session_.pending_system_note;
    session_.pending_system_note.reset();
    co_return true;
  }

  // The reply's room in the window and the tokens it is asked for.
  void plan_reply_budget() {
    const uint32_t prompt_tokens = context::estimate_prompt_tokens(model_.name, messages_);
    const TurnReplyRoom reply_room = turn_reply_room(window_.context_window, prompt_tokens);
    reserve_ = reply_room.reserve;
    const uint32_t room = reply_room.allowance;
    if (signals_.brief_reply != SignalAnswer::unknown)
      hints_.brief_reply = signals_.brief_reply == SignalAnswer::yes;
    hints_.digital_work = reads_as_digital_work(signals_);
    if (signals_.needs_deliberation != SignalAnswer::unknown)
      hints_.needs_deliberation = signals_.needs_deliberation == SignalAnswer::yes;
    const uint32_t wanted =
        reply_max_tokens(user_text_, prompt_tokens, std::max<uint32_t>(reserve_, 128), hints_);
    max_tokens_ = std::max<uint32_t>(1, room == 0 ? wanted : std::min(wanted, room));
  }

  // The local lane call: the slots, the model, the call's flags and limits, the thinking level,
  // the messages, and the lane with its stale check.
  asio::awaitable<void> plan_local_call() {
    const ChatTurnStart& start = turn();
    if (svc_.chat_slots && start.conversation_id >= 1) {
      std::function<uint32_t()> plan = [this, cloud = answered_in_cloud_] { return svc_.chat_slots(cloud); };
      slots_ = co_await off_io(session_.app, std::move(plan));
    }
    LocalStreamRequest& request = record_.model_call;
    LocalLaneCall& call = request.call;
    call.model = local_model_;
    call.prefer_ollama = prefers_ollama(model_.name, model_.engine_kind, model_.reference);
    call.guarded = guarded_;
    call.interactive = interactive_;
    call.short_turn = is_short_turn(user_text_, start.web_wanted, call.guarded, web_.researched);
    // A short message the pre-think read calls conversation goes to the fast lane instead of the
    // streamed call.
    call.short_chat = call.short_turn && signals_.work_kind == WorkKind::conversation;
    call.thinking_allowed = thinking_setting_allows(thinking_);
    call.family_has_switch = family_has_thinking_switch(model_.name);
    call.temperature = asks_exact_output(user_text_) ? 0.0 : 0.7;
    call.max_tokens = max_tokens_;
    call.time_limit_s =
        local_call_time_limit_secs(std::max(window_.context_window, window_.desired_context_window),
                                   call.prefer_ollama, call.short_turn);
    request.needs_deliberation = signals_.needs_deliberation == SignalAnswer::yes;
    request.deliberation = signals_.needs_deliberation;
    // The chat's thinking level bounds the reasoning of a call that thinks.
    if (session_.app != nullptr && session_.app->database &&
        thinking_switched_on(call.thinking_allowed, record_.route.triage.deep_think, max_tokens_)) {
      server::AppState* app = session_.app;
      const RequestContext ctx = session_.ctx;
      std::function<providers::ThinkingLevel()> level = [app, ctx] {
        return providers::resolve_thinking_level(json::object(), app->database.get(), &ctx, "chat",
                                                 providers::ProviderCallScope{}, ProcessEnv::instance());
      };
      request.thinking_level = co_await off_io(session_.app, std::move(level));
    }
    request.deep_think = record_.route.triage.deep_think;
    request.messages = messages_;
    request.system_prompt = system_prompt_;
    request.user_text = user_text_;
    request.names_model = !model_.reference.empty();
    request.conversation_id = start.conversation_id;
    request.slot_count = slots_;
    request.turn_start = start.turn_start;
    request.cancel = session_.turn_cancel;
    // The thought shown at the turn's start stays open until the answer begins; no second one.
    call.thinking_open = thought_shown_;

    // A message that waited while the machine slept is not answered late.
    lane_ = svc_.lane;
    if (!lane_.check_stale && session_.frame_arrival_ms > 0 && session_.app != nullptr) {
      const auto arrived = static_cast<uint64_t>(session_.frame_arrival_ms);
      lane_.check_stale = [arrived, turns = chat_state(*session_.app).turns] {
        return check_stale_chat_request(arrived, turns->activity, turns->clock());
      };
    }
  }

  // The streamed local answer unless a provider gave one, then the fast lane and the non-streamed
  // calls when the stream gave nothing. False when the call ended the turn itself.
  asio::awaitable<bool> stream_answer() {
    TurnAnswer& answer = record_.answer;
    model_start_ = lane_.clock->steady_now();
    // Readings that are in by now join the request; later ones are awaited once it has streamed,
    // and one that brings something takes the shown answer back and asks again with it.
    std::vector<std::vector<json>*> lists(1, &messages_);
    lists.push_back(&record_.model_call.messages);
    (void)co_await take_readings(false, lists);
    co_await stream_local_answer(record_.model_call, lane_, send_, answer);
    if (answer.ended) co_return false;
    // A reply the person stopped is not asked again: what is still being read has no use.
    if (answer.cancelled) {
      readings_.cancel();
      readings_beside_ = false;
    }
    const bool late = co_await take_readings(true, lists);
    if (late) {
      log::out("[Route] a reading came while the answer streamed - the answer is asked again with it");
      ordered taken_back;
      taken_back["type"] = "replace";
      taken_back["text"] = "";
      co_await send_(taken_back);
      answer = TurnAnswer{};
      co_await stream_local_answer(record_.model_call, lane_, send_, answer);
      if (answer.ended) co_return false;
    }
    co_await answer_with_local_fallbacks(record_.model_call, lane_, record_.web_material, send_, answer);
    const bool rerouted = co_await take_late_signals();
    if (rerouted) co_return false;
    note_answered_by();
    co_return true;
  }

  static bool reads_as_digital_work(const MessageSignals& signals) {
    return signals.work_kind == WorkKind::digital_work && signals.needs_user_facts_first != SignalAnswer::yes;
  }

  // The pre-think read that ran beside the answer, taken once the answer is in and before it is
  // finished: a record that would have routed the turn another way or changed what the answer was
  // asked takes the shown answer back (as a late reading does), and the turn is routed again on
  // it, from its routing on; one that changes nothing leaves the answer, and what the record keeps
  // for later applies. A reply the person stopped is not asked again. True when the turn went on
  // routed again.
  asio::awaitable<bool> take_late_signals() {
    open_side_reads();
    const bool record_pending = late_message_signals_pending(signals_slot_);
    if (!record_pending && !intent_read_.pending()) co_return false;
    if (record_.answer.cancelled) {
      end_signals_slot(signals_slot_);
      intent_read_.cancel();
      co_return false;
    }
    const std::optional<json> late_intent = co_await take_late_intent();
    std::optional<MessageSignals> late;
    if (record_pending) late = co_await await_late_message_signals(signals_slot_);
    const MessageSignals& judged = late ? *late : signals_;
    std::optional<std::string> change;
    std::string_view read_name = "read";
    if (late_intent) {
      change = late_intent_change(*late_intent, judged);
      if (change) read_name = "intent read";
      else
        log::out("[Signals] the intent read that came beside the answer changes nothing it was asked - the answer stands");
    }
    if (!change && late) change = co_await late_record_change(*late);
    if (!change) {
      if (late) {
        log::out("[Signals] the read that came beside the answer changes nothing it was asked - the answer stands");
        signals_ = *late;
        co_await keep_late_record_facts();
      }
      co_return false;
    }
    log::out(fmt::format(
        "[Signals] the {} that came beside the answer changes the turn ({}) - the answer is taken back and "
        "the turn is routed again on it",
        read_name, *change));
    ordered taken_back;
    taken_back["type"] = "replace";
    taken_back["text"] = "";
    co_await send_(taken_back);
    readings_.cancel();
    readings_beside_ = false;
    json intent = late_intent ? *late_intent : record_.route.intent;
    if (intent.is_object()) intent.erase("ack");
    ResumedTurn resumed{std::move(*start_), judged,         std::move(intent), watched_,
                        used_pending_note_, thought_shown_};
    start_.reset();
    SessionTurn again(session_, frame_, svc_, std::move(resumed));
    ChatTurnRun run(again);
    co_await run.run();
    co_return true;
  }

  // What an intent read that came after the turn routed without it would have changed: the reason,
  // or none when the answer stands. The turn routed on no intent, so each reading of the intent is
  // judged against that. Counted: the operator decision with it (an operator task, and the labels
  // that keep work in the chat, which cannot move a chat turn), a picture or a video to make, and
  // web research. Not counted: the acknowledgement (a line shown before the answer, which has begun),
  // `missing_inputs` and the media prompt (read only on the operator and media roads, which count
  // on their own), the thinking of the turn (it follows from these lanes), and the labels for
  // settings, model switches, the camera or screen and media set-up, which no step of the chat
  // turn reads.
  std::optional<std::string> late_intent_change(const json& late, const MessageSignals& signals) {
    const TurnRouteRecord& route = record_.route;
    TurnRouteRecord with = route;
    with.intent = choose_intent(routed_.semantic_intent, late, with.client_fast_route_operator);
    derive_message_flags(with, routed_);
    // The operator and the media jobs are served only by a node with its state.
    const bool served = session_.app != nullptr;
    if (served && !route.operator_lane && operator_needed(with, signals)) return "work for the operator";
    if (served && !route.media_lane && !route.operator_lane) {
      if (with.media_image_intent) return "a picture to make";
      if (with.media_video_intent || with.video_with_audio) return "a video to make";
    }
    if (!route.web_lane && intent_is(with.intent, "web_research") && !web_research_wanted_with(signals)) {
      TurnWebRequest wanted;
      wanted.observed_action = observed_app_action(frame_.raw);
      wanted.web_switch = turn().web_wanted;
      wanted.intent = with.intent;
      wanted.signals = signals;
      if (web::web_research_wanted(wanted)) return "web research";
    }
    return std::nullopt;
  }

  // What a record that came after the turn routed without it would have changed before the answer
  // was asked: the reason, or none when the answer stands. The turn routed on the empty record, so
  // each reading is judged against what that record gave. These are the readings the routing and
  // the answer's prompt read before the answer starts; the rest change nothing the answer was
  // asked: `brief_reply` sets only how long a reply may run and whether it shows as it arrives
  // (this one has shown), "conversation" on a short message only picks the fast call over the
  // stream for the same prompt, `name` and `standing_directive` are kept after the answer
  // (keep_late_record_facts), `corrects_earlier_statement` is read by the learning after it,
  // `makes_media` and `wants_pictures` only label the context plan, and `questions_first` and
  // `counted` are read by no step of this turn.
  asio::awaitable<std::optional<std::string>> late_record_change(const MessageSignals& late) {
    const TurnRouteRecord& route = record_.route;
    // A message that only states facts about the person is answered by saving them.
    if (late.ran && late.only_states_personal_facts && !late.about_the_person.empty())
      co_return "it only states facts about the person";
    // The operator's road: a follow-up of a build (the reply to its question, a revision of
    // finished work), work to do, a standing mandate.
    if (!route.operator_lane) {
      TurnRouteRecord with = route;
      const int64_t cid = turn().conversation_id;
      if (late.revises_prior_work && cid >= 1 && routing_.finished_operator_session) {
        std::function<bool()> finished = [this, cid] { return routing_.finished_operator_session(cid); };
        with.prior_operator_work = co_await off_io(session_.app, std::move(finished));
      }
      with.follow_up_build =
          is_follow_up_build(late, with.asked_missing_inputs, with.prior_operator_work, with.previous_assistant_text);
      if (operator_needed(with, late)) co_return "work for the operator";
    }
    // Thinking it through: the route's deep thought, and the deliberation the call is asked for.
    const Stage1Triage triage = stage1_triage(route.operator_lane, route.media_lane, route.web_lane,
                                              thinking_setting_allows(thinking_), late, user_text_);
    if (triage.deep_think != route.triage.deep_think) co_return "how deeply the answer thinks";
    if (late.needs_deliberation == SignalAnswer::yes && !record_.model_call.needs_deliberation)
      co_return "a deliberate answer";
    // Work answered in the chat gets a reply's room for work.
    if (reads_as_digital_work(late) && !hints_.digital_work) co_return "the reply's room for work";
    // The web: research the record asks for, or a weather reading it names.
    if (took_readings_road_ && web_research_wanted_with(late)) co_return "web research";
    if (took_readings_road_ && late.asks_weather == SignalAnswer::yes && !web_.live_context)
      co_return "a weather reading";
    // A device action runs before the answer, which acknowledges it.
    if (late.device_action) co_return "a device action";
    // A question about the person's own past that the memory answers keeps web research back. A
    // late record changes that only when the answer was researched, the record asks about the
    // person's past and its recall finds something stored. What the answer was given to recall
    // already showed the person's own entries wherever the store reaches the question, by meaning
    // or by words: a late record's recall topics that find more take no answer back, as a re-asked
    // answer would cost the lane a whole second answer for a message the store does not reach.
    if (web_.researched && late.asks_about_own_past && !signals_.asks_about_own_past && session_.app != nullptr &&
        session_.app->database) {
      server::AppState* app = session_.app;
      std::function<bool()> recalls = [app, ctx = session_.ctx, question = user_text_, late] {
        const db::MemoryAccess memory{.db = *app->database, .ctx = &ctx, .clock = app->auth.clock};
        return late_record_recalls_own_past(memory, question, late);
      };
      if (co_await off_io(app, std::move(recalls))) co_return "what is recalled";
    }
    // The notes the answer's message carries: requirements, a premise check, the identity-safety
    // and coaching rules, this machine's figures.
    // A question about the person's past is judged by what it recalls, above: the coaching note it
    // brings alone takes no answer back.
    MessageSignals as_noted = late;
    as_noted.asks_about_own_past = signals_.asks_about_own_past;
    if (record_notes(as_noted) != record_notes(signals_)) co_return "the notes the answer is given";
    co_return std::nullopt;
  }

  // The turn notes that follow from a record alone (the person's and the conversation's stored
  // facts left out), in their order.
  std::vector<std::string> record_notes(const MessageSignals& signals) const {
    TurnNoteInputs in;
    in.message = user_text_;
    in.signals = &signals;
    in.live_telemetry = "-";  // present, so that a read asking about this machine shows
    const TurnNotes notes = build_turn_notes(in);
    std::vector<std::string> all = notes.before_contract;
    all.insert(all.end(), notes.after_contract.begin(), notes.after_contract.end());
    return all;
  }

  // What a late record that changed nothing keeps for later turns: the name the person gave and a
  // standing directive, stored for the conversation as the turn notes store them.
  asio::awaitable<void> keep_late_record_facts() {
    const bool named = signals_.name && !text::trim(*signals_.name).empty();
    const bool directive = signals_.standing_directive && !text::trim(*signals_.standing_directive).empty();
    if ((!named && !directive) || session_.app == nullptr || !session_.app->database) co_return;
    server::AppState* app = session_.app;
    const ChatTurnStart& start = turn();
    std::function<bool()> keep = [app, ctx = session_.ctx, cid = start.conversation_id, signals = signals_,
                                  stored = start.standing_directives] {
      (void)gather_turn_note_facts(*app->database, ctx, cid, signals, stored, *app->auth.clock);
      return true;
    };
    (void)co_await off_io(app, std::move(keep));
  }

  // The model the turn is accounted to: the provider's "{id}/{model}" when one served it.
  void note_answered_by() { answered_by_ = served_ ? record_.answer.response_model : local_model_; }

  // The finishing steps: the failure, the guard, the tools, the repair and the continuation; an
  // overflow compacts the history; a strict answer held back goes out once checked. False when the
  // turn ended there.
  asio::awaitable<bool> finish_answer() {
    const ChatTurnStart& start = turn();
    TurnAnswer& answer = record_.answer;
    const LocalLaneCall& call = record_.model_call.call;
    finishing_.user_text = user_text_;
    finishing_.conversation_id = start.conversation_id;
    finishing_.user_message_id = start.user_message_id;
    finishing_.model = answered_by_;
    finishing_.request_messages = record_.model_call.messages;
    finishing_.client_gone = session_.client_gone;
    finishing_.chat_port = lane_.main_lane_port;
    finishing_.strict = call.guarded;
    finishing_.reply_tokens = max_tokens_;
    finishing_.reply_reserve = reserve_;
    finishing_.carries_untrusted_material = record_.web_material;
    finishing_.system_prompt = session_.system_prompt;
    finishing_.repair_allowed =
        !call.guarded || quality_rewrite_allowed(user_text_, false, hints_.brief_reply);
    finishing_.cards = PreparedCards{web_.clock_card, web_.clock_time, web_.weather_card};
    finishing_.live_context = web_.live_context.has_value();
    FinishingServices finishing_services = svc_.finishing;
    // A local answer cut off mid-sentence is continued on the lane that gave it.
    if (!served_ && session_.app != nullptr && session_.app->database) {
      server::AppState* app = session_.app;
      std::function<bool()> read = [app] { return load_feature_flags(*app->database).auto_continue; };
      finishing_.auto_continue = co_await off_io(session_.app, std::move(read));
      finishing_services.continue_answer = lane_continuation_call(
          lane_, local_model_, answer.source, max_tokens_,
          ContinuationSlot{.conversation_id = start.conversation_id, .slot_count = slots_});
    }
    // An answer that cleans to nothing usable is asked for once more on the chat lane.
    finishing_.work_turn = record_.route.triage.route == TriageRoute::operator_work;
    finishing_services.retry_answer = lane_retry_call(lane_, local_model_);
    finishing_services.retry_greedy = lane_retry_call(lane_, local_model_, 0.0);
    finishing_services.tools = reply_tool_services(lane_, model_.name);
    if (!finishing_services.repair)
      finishing_services.repair =
          lane_completion_call(lane_, local_model_, 0.2, std::chrono::seconds(6), true);
    const FinishStep step =
        co_await finish_reply(finishing_, finishing_services, send_, answer, final_answer_);
    if (step == FinishStep::ended) co_return false;
    // An answer that reads like a context overflow compacts the history the next turn is sent with.
    if (answer_reports_overflow(final_answer_)) {
      // The conversation's compaction record is read before and stored after, so the next load of
      // its history replays these cuts.
      const int64_t cid = turn().conversation_id;
      const bool keeps_record = session_.app != nullptr && cid >= 1;
      ContextCheckpoint record;
      if (keeps_record) {
        asio::awaitable<ContextCheckpoint> loading = load_conversation_compaction(*session_.app, cid);
        record = co_await std::move(loading);
      }
      compact_history_after_overflow(local_model_, session_.running_messages, window_.context_window,
                                     &record);
      if (keeps_record) {
        asio::awaitable<void> saving = save_conversation_compaction(*session_.app, cid, std::move(record));
        co_await std::move(saving);
      }
      const ordered compressed = context_compressed_event();
      co_await send_(compressed);
    }
    // A strict answer held back from streaming goes out now that it has been checked.
    co_await deliver_held_back_answer(finishing_.strict, send_, answer, final_answer_);
    co_return true;
  }

  // Timings, the trace lines, the usage event, and the note a run of short answers leaves.
  asio::awaitable<void> account_turn() {
    ChatTurnStart& start = turn();
    const TurnAnswer& answer = record_.answer;
    const LocalStreamRequest& request = record_.model_call;
    figures_.model = answered_by_;
    figures_.response_source = answer.source;
    figures_.model_request_start = model_start_;
    const uint64_t lead_ms = ms_between(start.turn_start, model_start_);
    if (answer.first_text_ms)
      figures_.model_first_token_ms = *answer.first_text_ms > lead_ms ? *answer.first_text_ms - lead_ms : 0;
    figures_.turn_first_response_ms = answer.first_text_ms;
    figures_.prompt_tokens = context::estimate_prompt_tokens(answered_by_, request.messages);
    figures_.window = window_;
    figures_.history_messages = session_.running_messages.size();
    figures_.workload = fit_.workload;
    figures_.request_messages = request.messages.size();
    if (answer.prompt_tokens) figures_.engine_prompt_n = answer.prompt_tokens;
    figures_.model_answered = answer.answered;
    timings_ = measure_session_turn(session_, start, figures_, final_answer_);
    cost_ = turn_cost_usd(answered_by_, figures_.prompt_tokens, timings_.output_tokens);
    if (start.clock) {
      const ordered usage = build_usage_event(figures_, timings_, cost_, *start.clock);
      co_await send_usage_event(session_, usage);
    }
    co_await nudge_after_short_answers(final_answer_, user_text_);
  }

  // The pictures of the cited sources, "done" with its delivery check, the running conversation,
  // the saved rows, what the turn teaches, the usage row and the next prompt's prefill.
  asio::awaitable<void> deliver_and_save() {
    ChatTurnStart& start = turn();
    const TurnAnswer& answer = record_.answer;
    // The pictures of the sources the answer cites go out before "done".
    const CitedWebMaterial cited = cite_web_material(final_answer_, web_.source_cards, web_.images);
    if (std::optional<ordered> images_event = web_images_event(cited)) co_await send_(*images_event);

    const bool save = co_await deliver_reply(finishing_, svc_.finishing, send_, answer, final_answer_);
    // The running conversation keeps the exchange for the next turn of this session.
    session_.running_messages.push_back(role_message("user", user_text_));
    session_.running_messages.push_back(role_message("assistant", final_answer_));
    if (!save) co_return;
    record_.web_attachments = web_attachments(cited);
    TurnSaveInputs inputs;
    inputs.final_answer = final_answer_;
    inputs.request_messages = record_.model_call.messages;
    inputs.model = answered_by_;
    inputs.attachments = record_.web_attachments;
    inputs.award_achievements = [clock = svc_.lane.clock](server::CompanionState& buddy) {
      award_achievements(buddy, clock->system_now());
    };
    std::optional<int64_t> saved = co_await save_session_turn(session_, start, std::move(inputs));
    (void)saved;
    if (svc_.learning) {
      const PostTurnLearningServices learning = svc_.learning(session_.ctx);
      PostTurnInputs learned;
      learned.user_text = user_text_;
      learned.final_answer = final_answer_;
      learned.corrects_earlier_statement = signals_.corrects_earlier_statement;
      co_await learn_after_turn(learned, learning, send_);
    }
    co_await record_session_turn_usage(session_, start, figures_, timings_, cost_);
    const bool on_chat_lane =
        !answered_in_cloud_ && answer.answered && answered_on_port(answer.source, lane_.main_lane_port);
    if (on_chat_lane)
      co_await prefill_next_prompt(start.conversation_id, model_.name, fit_.light_system_prompt);
  }
  // The lane's slot ends this turn holding the prompt it was asked with and the answer as the
  // calls produced it: a continued answer sits there in pieces between "continue" requests, and
  // the next turn's history cut would move the start of the conversation. Both make the next
  // prompt differ from the slot right after the system prompt or inside the answer, so the engine
  // would read most of the conversation again before the next first token. The next prompt's start
  // is known now (the next turn caps the same running list first), so it is cut here and prefilled
  // while the person reads; the next message then only has its own words to read.
  // The prefix assumes the next turn takes the same road as this one (the light list or the full
  // one); when it does not, the next turn reads its prompt as it would have without the prefill.
  asio::awaitable<void> prefill_next_prompt(int64_t conversation_id, const std::string& model,
                                            const std::optional<std::string>& light_prompt) {
    if (!svc_.prefill_next_turn || conversation_id < 1) co_return;
    if (svc_.cap_history) {
      co_await svc_.cap_history(conversation_id, model, session_.running_messages);
      session_.history_capped_for = model;
    }
    // Built as the next turn builds its list, with a stand-in for its message, which is then left
    // out: the message and the notes it carries are all that the next turn adds.
    context::MessageList next =
        turn_prompt_messages(session_.running_messages, session_.system_prompt, std::string_view("."));
    if (light_prompt) next = light_message_list(*light_prompt, next);
    next.pop_back();
    if (!next.empty() && context::message_role(next.front()) == "system")
      next.front()["content"] =
          with_pending_note(light_prompt.value_or(session_.system_prompt), session_.pending_system_note);
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    svc_.prefill_next_turn(executor, conversation_id, std::move(next));
  }

  // Opens a thought on the client and shows its text (the thought stays open for the answer).
  asio::awaitable<void> send_thought(std::string text) {
    ordered start;
    start["type"] = "thinking_start";
    co_await send_(start);
    ordered delta;
    delta["type"] = "thinking_delta";
    delta["text"] = std::move(text);
    co_await send_(delta);
  }

  // The abilities and devices the frame declares.
  static DeviceAbilities frame_abilities(const WsIn& frame) {
    const json* devices = nullptr;
    if (frame.raw.is_object()) {
      const auto it = frame.raw.find("devices");
      if (it != frame.raw.end() && !it->is_null()) devices = &*it;
    }
    return describe_device_abilities(frame.abilities.is_null() ? nullptr : &frame.abilities, devices);
  }
  // The device-abilities sentence of the frame's declared abilities and devices; empty for none.
  static std::string abilities_line(const WsIn& frame) {
    return render_device_abilities(frame_abilities(frame)).value_or("");
  }

  // The desktop-route read starts unless the local tagger answered without naming desktop control.
  // Both run beside the turn: the tagger's lane is asked from a task of its own, so the answer's
  // first token never waits on it (only the read it decides does), and the read asks the chat lane
  // once the side reads' gate opens.
  void start_desktop_route_read(const asio::any_io_executor& executor, const std::string& message) {
    if (!svc_.prefetch_desktop_route) return;
    desktop_read_ = std::make_shared<std::atomic<int>>(kDesktopReadPending);
    std::function<asio::awaitable<std::optional<LocalTurnTags>>(std::string)> tag;
    if (svc_.tag_message && is_prethink_tagger_enabled(*svc_.admission.env)) tag = svc_.tag_message;
    asio::co_spawn(
        executor,
        [tag = std::move(tag), prefetch = svc_.prefetch_desktop_route, executor, port = svc_.lane.main_lane_port,
         account = session_.ctx.account_id, message, gate = side_reads_gate_, started = desktop_read_,
         limit = intent_wait_limit(*svc_.admission.env)]() -> asio::awaitable<void> {
          std::optional<LocalTurnTags> tags;
          if (tag) {
            asio::awaitable<std::optional<LocalTurnTags>> tagging = tag(message);
            tags = co_await std::move(tagging);
          }
          if (!desktop_route_read_wanted(tags)) {
            started->store(kDesktopReadNotWanted);
            co_return;
          }
          started->store(kDesktopReadStarted);
          co_await await_side_reads_gate(gate, limit);
          prefetch(executor, port, account, message);
        },
        asio::detached);
  }

  // One sentence about what comes, shown when the message is long for the lane's measured prompt
  // speed or the machine is slow; true when a thought was shown.
  asio::awaitable<bool> show_turn_start_thought(const ChatTurnStart& turn) {
    if (session_.app == nullptr || !svc_.lane.pre_read) co_return false;
    const uint32_t speed = svc_.lane.prompt_speed ? svc_.lane.prompt_speed() : kInitialPromptSpeed;
    const uint32_t triage = chat_state(*session_.app).turns->triage_average_ms.load();
    const TurnStartThoughtGate gate = turn_start_thought_gate(turn.message_text, speed, triage);
    if (!gate.wanted) co_return false;
    const auto started = svc_.lane.clock->steady_now();
    PreReadRequest request;
    if (svc_.active_model) request.model = co_await svc_.active_model();
    request.port = svc_.lane.main_lane_port;
    // The running conversation behind the session's system prompt, as the answer will be sent, so
    // that the lane's cached prefix serves both.
    request.messages = json::array();
    if (session_.running_messages.empty() ||
        context::message_role(session_.running_messages.front()) != "system")
      request.messages.push_back(role_message("system", session_.system_prompt));
    for (const json& m : session_.running_messages) request.messages.push_back(m);
    const json& last = request.messages.back();
    if (context::message_role(last) != "user" || !last.contains("content") ||
        last["content"] != turn.message_text)
      request.messages.push_back(role_message("user", turn.message_text));
    request.conversation_id = turn.conversation_id;
    if (svc_.chat_slots && turn.conversation_id >= 1) {
      std::function<uint32_t()> plan = [this] { return svc_.chat_slots(false); };
      request.slot_count = co_await off_io(session_.app, std::move(plan));
    }
    asio::awaitable<std::optional<std::string>> reading = svc_.lane.pre_read(std::move(request));
    const std::optional<std::string> thought = co_await std::move(reading);
    if (!thought) co_return false;
    const std::string shown = shown_thought(*thought);
    if (shown.empty()) co_return false;
    co_await send_thought(shown);
    const uint32_t measured = svc_.lane.prompt_speed ? svc_.lane.prompt_speed() : 0;
    log::out(turn_start_thought_line(ms_between(started, svc_.lane.clock->steady_now()), gate, measured,
                                     shown));
    co_return true;
  }

  // Saves the facts a message states about the person and, when any was saved, answers with their
  // confirmation as the turn's one "done"; true when the turn was answered so.
  asio::awaitable<bool> answer_with_learned_facts(ChatTurnStart& turn, const MessageSignals& signals) {
    if (!svc_.learn_personal_facts) co_return false;
    const RequestContext ctx = session_.ctx;
    const std::string message = turn.message_text;
    std::function<std::vector<std::string>()> learn = [this, ctx, signals, message] {
      return svc_.learn_personal_facts(ctx, signals, message);
    };
    const std::vector<std::string> saved = co_await off_io(session_.app, std::move(learn));
    if (saved.empty()) co_return false;
    const ChatFacts rows = fact_answer_rows(saved);
    // Named: the reply coroutine keeps a reference to the writer until it is done.
    const SayFromFacts writer = say_on_chat_lane(std::string(kFactAnswerFallback));
    asio::awaitable<std::string> say =
        say_facts_or_table(writer, rows, message, std::string(kFactAnswerPurpose));
    const std::string reply = co_await std::move(say);
    log::out(
        fmt::format("[Memory] saved {} fact(s) the person stated - answered without routing", saved.size()));
    co_await answer_without_model(turn, reply, kFactAnswerSource);
    co_return true;
  }

  // The socket as the operator's relay uses it: its sends, the frames that wait in the session's
  // inbox, the turn's stop, and short replies worded on the chat lane.
  OperatorHandoffIo operator_handoff_io(int64_t conversation) {
    OperatorHandoffIo io;
    io.send = send_;
    io.take_frame = session_.take_waiting_frame;
    io.stop = session_.turn_cancel;
    io.heartbeat = operator_heartbeat_window(*session_.app);
    server::AppState* app = session_.app;
    const RequestContext ctx = session_.ctx;
    const uint64_t origin = session_.origin;
    io.mirror = [app, ctx, origin, conversation](const json& event) {
      mirror_chat_event(*app, ctx, conversation, origin, event);
    };
    LocalLaneServices lane = svc_.lane;
    std::function<asio::awaitable<std::string>()> active = svc_.active_model;
    io.write_reply = [lane, active](std::string system,
                                    std::string user) -> asio::awaitable<std::optional<std::string>> {
      std::string model;
      if (active) model = co_await active();
      const LaneCall call = lane_completion_call(lane, model, 0.3, std::chrono::seconds(20), false);
      if (!call) co_return std::nullopt;
      json messages = json::array();
      messages.push_back(json{{"role", "system"}, {"content", std::move(system)}});
      messages.push_back(json{{"role", "user"}, {"content", std::move(user)}});
      asio::awaitable<std::optional<std::string>> asking = call(std::move(messages), 160);
      co_return co_await std::move(asking);
    };
    return io;
  }

  // A short reply the chat lane words from the facts alone (with the sentence to fall back on,
  // when given).
  SayFromFacts say_on_chat_lane(std::string fallback = {}) {
    return chat_lane_fact_writer(svc_.lane, svc_.active_model, std::move(fallback));
  }

  // Whether the provider chains below will be asked: the turn names a provider model, or it names
  // none and the main agent names a cloud model.
  asio::awaitable<bool> asks_a_provider() {
    if (!svc_.provider_chain) co_return false;
    if (model_.reference.find('/') != std::string::npos && !is_local_model_id(model_.reference)) co_return true;
    if (!model_.reference.empty() || !svc_.agents_setting) co_return false;
    const RequestContext ctx = session_.ctx;
    std::function<std::optional<std::string>()> read = [this, ctx] { return svc_.agents_setting(ctx); };
    const std::optional<std::string> agents = co_await off_io(session_.app, std::move(read));
    co_return agents && cloud_first_reference(sivo_online_model(agents).value_or("")).has_value();
  }

  // The cloud-first chain (the turn names no model and the main agent names a provider model),
  // then the provider chain (the turn names provider/model). When a cloud model failed, the status
  // names the local model that answers instead (`local_model`).
  asio::awaitable<std::optional<ServedBy>> answer_from_providers(const TurnModel& model,
                                                                 const std::string& active,
                                                                 const std::vector<json>& messages,
                                                                 const ChatTurnStart& turn,
                                                                 std::string& local_model) {
    if (!svc_.provider_chain) co_return std::nullopt;
    const ProviderChainServices chain = svc_.provider_chain(session_.ctx);
    ProviderChainRequest request;
    request.messages = json(messages);
    request.interactive = interactive_;
    request.turn_start = turn.turn_start;
    const auto spent =
        std::chrono::duration_cast<std::chrono::seconds>(svc_.lane.clock->steady_now() - turn.turn_start);
    const auto remaining = std::chrono::seconds(static_cast<int64_t>(turn.reply_time_limit_secs)) - spent;
    request.first_content_limit =
        first_content_limit(*chain.env, std::max(remaining, std::chrono::seconds(1)));
    std::optional<ServedBy> served;
    std::optional<std::string> cloud_reference;
    if (model.reference.empty() && svc_.agents_setting) {
      const RequestContext ctx = session_.ctx;
      std::function<std::optional<std::string>()> read = [this, ctx] { return svc_.agents_setting(ctx); };
      const std::optional<std::string> agents = co_await off_io(session_.app, std::move(read));
      if (agents) cloud_reference = cloud_first_reference(sivo_online_model(agents).value_or(""));
    }
    if (cloud_reference) {
      log::out(fmt::format("[CloudFirst] cloud priority active: {}", *cloud_reference));
      request.kind = ProviderChainKind::cloud_first;
      request.reference = *cloud_reference;
      asio::awaitable<std::optional<ServedBy>> run =
          run_provider_chain(request, chain, send_, record_.answer);
      served = co_await std::move(run);
    }
    if (!served && model.reference.find('/') != std::string::npos && !is_local_model_id(model.reference)) {
      request.kind = ProviderChainKind::provider;
      request.reference = model.reference;
      asio::awaitable<std::optional<ServedBy>> run =
          run_provider_chain(request, chain, send_, record_.answer);
      served = co_await std::move(run);
    }
    if (served) co_return served;
    // The visible fall-back to a local model.
    const std::string from = cloud_reference ? *cloud_reference : model.reference;
    if (from.empty() || is_local_model_id(from)) co_return std::nullopt;
    const std::string to = active.empty() ? std::string(kDefaultFallbackLocalModel) : active;
    local_model = to;
    std::optional<providers::CooldownReason> recorded;
    if (chain.recorded_state) recorded = chain.recorded_state(split_provider_model(from).first);
    const std::string text = visible_fallback_text(from, to, recorded);
    log::out("[CloudFirst] VISIBLE fallback to local: " + text);
    ordered status;
    status["type"] = "response_status";
    status["content"] = text;
    status["stage"] = "model_fallback";
    status["from"] = from;
    status["to"] = to;
    status["elapsed_ms"] = ms_between(turn.turn_start, svc_.lane.clock->steady_now());
    co_await send_(status);
    co_return std::nullopt;
  }

  // The tool and search step's roads: the chat lane for continuations, the web search, the tools.
  ReplyToolServices reply_tool_services(const LocalLaneServices& lane, const std::string& model) {
    ReplyToolServices tools;
    tools.continue_answer = lane_completion_call(lane, model, 0.4, std::chrono::seconds(180), false);
    tools.search = svc_.web_search;
    if (svc_.run_tool) {
      const RequestContext ctx = session_.ctx;
      tools.run_tool = [run = svc_.run_tool, ctx](tools::ChatToolCall call,
                                                  std::vector<std::string>& operator_work) {
        return run(ctx, std::move(call), operator_work);
      };
    }
    tools.repair_call = svc_.repair_tool_call;
    return tools;
  }

  // Sends a reply no model wrote as the turn's one "done" and saves it; the saved row's id.
  asio::awaitable<std::optional<int64_t>> answer_without_model(ChatTurnStart& turn, const std::string& reply,
                                                               std::string_view source) {
    record_.answer.text = reply;
    record_.answer.answered = true;
    record_.answer.source = std::string(source);
    FinishingInputs finishing;
    finishing.user_text = turn.message_text;
    finishing.conversation_id = turn.conversation_id;
    finishing.user_message_id = turn.user_message_id;
    finishing.client_gone = session_.client_gone;
    const bool save = co_await deliver_reply(finishing, svc_.finishing, send_, record_.answer, reply);
    session_.running_messages.push_back(role_message("user", turn.message_text));
    session_.running_messages.push_back(role_message("assistant", reply));
    if (!save) co_return std::nullopt;
    TurnSaveInputs inputs;
    inputs.final_answer = reply;
    std::optional<int64_t> saved = co_await save_session_turn(session_, turn, std::move(inputs));
    co_return saved;
  }

  // Keeps the answer's length among the session's last five; a run of very short answers leaves a
  // note for the next turn's system message and tells the client.
  asio::awaitable<void> nudge_after_short_answers(const std::string& final_answer,
                                                  const std::string& user_text) {
    const std::optional<std::string> nudge =
        low_content_nudge(session_.recent_reply_lengths, final_answer.size(), asks_exact_output(user_text));
    if (!nudge) co_return;
    session_.pending_system_note = *nudge;
    const ordered event = content_event("system_nudge", *nudge);
    co_await send_(event);
  }

  // Fixes the lane the turn takes; the status line names that lane.
  void announce_lane(TurnRouteRecord& route) {
    record_.lane = session_lane_taken(route.triage.route, session_.app != nullptr,
                                      route.media_image_intent || route.media_video_intent);
    if (record_.lane == route.triage.route) return;
    log::err(fmt::format("[Route] the {} lane is not served on this node - answering directly",
                         triage_route_name(route.triage.route)));
    route.status_text = route_status_text(frame_.interaction_turn, record_.lane, route.triage.deep_think,
                                          route_text_of(frame_));
  }

  static std::string route_text_of(const WsIn& frame) { return std::string(text::trim(frame.text)); }

  ChatSocketSession& session_;
  WsIn frame_;
  const SessionTurnServices& svc_;
  TurnEventSend send_;
  // The reply is shown as it arrives (a guarded one only when the person wants it brief).
  bool interactive_ = true;
  SessionTurnRecord record_;

  // What the stages hand on to the later ones.
  std::optional<ChatTurnStart> start_;  // the admitted turn, held until the turn ends
  std::string user_text_;
  SignalsSlot signals_slot_;
  bool resumed_ = false;  // routed again on a late record; admitted by the first pass
  bool routing_started_ = false;
  RouteMessage routed_;  // the message as routing read it
  json carried_intent_;   // a resumed turn's intent, read by the first pass
  bool took_readings_road_ = false;  // the web step ran beside the answer, as readings only
  // The turn's recall for its answer, once it ran.
  bool recall_taken_ = false;
  std::optional<json> recalled_;
  std::optional<std::string> used_pending_note_;
  bool thought_shown_ = false;
  // The desktop-route read was started beside this turn.
  // Whether the turn's desktop-route read runs: decided beside the turn, once the local tagger (when
  // on) has answered; none when the node has no such read.
  static constexpr int kDesktopReadPending = 0, kDesktopReadStarted = 1, kDesktopReadNotWanted = 2;
  std::shared_ptr<std::atomic<int>> desktop_read_;
  MessageSignals signals_;
  std::optional<std::string> thinking_;
  TurnRoutingServices routing_;
  SideRead<json> intent_read_;  // the routing's intent read, from admission
  std::shared_ptr<ReadDone> intent_read_done_;  // told when it ends
  // The web step beside the answer (readings_may_follow), until the answer takes it.
  SideRead<TurnWebResult> readings_;
  bool readings_beside_ = false;
  std::chrono::steady_clock::time_point readings_started_;
  std::chrono::steady_clock::time_point intent_read_started_;
  // When the intent read asked the lane (it may wait at the side reads' gate first).
  std::shared_ptr<std::atomic<std::chrono::steady_clock::time_point>> intent_read_asked_ =
      std::make_shared<std::atomic<std::chrono::steady_clock::time_point>>();
  std::shared_ptr<ReadDone> side_reads_gate_;  // closed once the reads beside the answer may ask
  std::string active_;  // the active model
  TurnModel model_;
  std::vector<json> messages_;
  std::vector<std::string> pictures_;
  std::optional<std::string> watched_;  // the message to answer from the video it pointed at
  TurnWebResult web_;
  uint64_t web_step_ms_ = 0;
  lanes::ContextWindowResolution window_;
  bool guarded_ = false;
  SessionFit fit_;
  std::string system_prompt_;
  uint32_t reserve_ = 0;
  uint32_t max_tokens_ = 1;
  ReplyHints hints_;
  std::optional<ServedBy> served_;
  bool answered_in_cloud_ = false;
  std::string local_model_;
  uint32_t slots_ = 1;
  LocalLaneServices lane_;
  std::chrono::steady_clock::time_point model_start_{};
  std::string answered_by_;
  FinishingInputs finishing_;
  std::string final_answer_;
  TurnAccountingFigures figures_;
  TurnTimings timings_;
  double cost_ = 0;
};

}  // namespace

asio::awaitable<bool> send_session_event(ChatSocketSession& session, const json& event) {
  if (!session.sink) co_return false;
  const bool sent = co_await send_chat_event(*session.sink, event);
  if (!sent) session.client_gone->store(true);
  co_return sent;
}

asio::awaitable<bool> send_session_event(ChatSocketSession& session, const ordered& event) {
  if (!session.sink || session.client_gone->load()) {
    session.client_gone->store(true);
    co_return false;
  }
  std::string text = event.dump(-1, ' ', false, json::error_handler_t::replace);
  const bool sent = co_await session.sink->send_text(std::move(text));
  if (!sent) session.client_gone->store(true);
  co_return sent;
}

asio::awaitable<void> run_session_chat_turn(ChatSocketSession& session, WsIn frame,
                                            const SessionTurnServices& services) {
  try {
    SessionTurn turn(session, std::move(frame), services);
    ChatTurnRun run(turn);
    co_await run.run();
  } catch (const std::exception& e) {
    log::err(std::string("[chat] the turn failed: ") + e.what());
  }
}

asio::awaitable<void> run_session_chat_turn(ChatSocketSession& session, WsIn frame) {
  if (session.app == nullptr) co_return;
  const SessionTurnServices services = default_session_turn_services(*session.app);
  co_await run_session_chat_turn(session, std::move(frame), services);
}

}  // namespace sivo::chat
