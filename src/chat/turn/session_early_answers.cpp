// The socket chat turn's answers before routing and without a model: a pasted document, a
// shell command, a plan, stated facts, a workflow, one look at the screen, a slash command; the
// opening thought, the linked video watched, the files a message mentions.
#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "chat/decide/desktop_route.h"
#include "chat/local/local_answer.h"
#include "chat/reply/reply_contracts.h"
#include "chat/state/chat_state.h"
#include "chat/turn/chat_capture.h"
#include "chat/turn/chat_lane_completion.h"
#include "chat/turn/chat_shell_command.h"
#include "chat/turn/document_ingest.h"
#include "chat/turn/image_description.h"
#include "chat/turn/off_io.h"
#include "chat/turn/plan_mode.h"
#include "chat/turn/reply_finishing.h"
#include "chat/turn/session_turn_start.h"
#include "chat/turn/session_turn_state.h"
#include "chat/turn/signals_slot.h"
#include "chat/turn/turn_accounting.h"
#include "chat/turn/turn_event_objects.h"
#include "chat/turn/turn_prompt.h"
#include "chat/turn/turn_routing.h"
#include "chat/turn/video_watch_services.h"
#include "chat/turn/video_watch_turn.h"
#include "context/token_estimate.h"
#include "core/elapsed_ms.h"
#include "core/log.h"
#include "core/text.h"
#include "db/stores/chat_turn_rows.h"
#include "server/app_state.h"

namespace sivo::chat::socket_turn {

namespace {

// The response source of a reply that no model wrote.
constexpr std::string_view kSlashCommandSource = "chat-command";
constexpr std::string_view kChatCommandSource = "chat-shell";
constexpr std::string_view kCaptureSource = "chat-capture";
constexpr std::string_view kLongDocumentSource = "long-document";
constexpr std::string_view kPlanModeSource = "plan-mode";

// The person's standing ending rules hold for a command's reply as for any other. A reply that
// ends with its widget card takes the ending on its words before the card, whose closing fence
// must stand alone on its line.
std::string with_ending_rules(const std::string& reply, const std::vector<std::string>& rules) {
  const size_t card = reply.rfind("```sivo-widget");
  if (card == std::string::npos || !text::trim(reply).ends_with("```")) return apply_ending_requests(reply, rules);
  const std::string_view words = std::string_view(reply).substr(0, card);
  const size_t last = words.find_last_not_of(" \t\r\n");
  const size_t head = last == std::string_view::npos ? 0 : last + 1;
  return apply_ending_requests(words.substr(0, head), rules) + std::string(words.substr(head)) +
         reply.substr(card);
}

// A message that asks to be told what one look at the screen or a page shows is answered with
// that look: the desktop-route read started with the turn said the request drives the computer
// (and did not say the person wants something changed), the one-look read says one look is
// enough, and the message is not for the operator nor a slash command. True when the turn was
// answered so.
asio::awaitable<bool> answer_with_one_look(const EarlyAnswersView& v) {
  // A slash command names its own road ("/operator ..." is for the operator).
  if (v.io.session.app == nullptr || !v.reads.desktop_read || v.io.frame.mode.value_or("") == "operator" ||
      text::trim(v.user_text).starts_with('/') || !may_ask_for_a_look(v.user_text))
    co_return false;
  server::AppState& app = *v.io.session.app;
  operator_::DesktopRouteCaches& caches = operator_::desktop_route_caches(app);
  const int64_t account = v.io.session.ctx.account_id;
  const std::string key = operator_::route_cache_key(v.user_text);
  // The read runs beside the turn: its verdict is waited for within its own budget and the wait
  // for the reads beside the answer that it may sit behind.
  const Clock& clock = *v.io.svc.lane.clock;
  const auto until = clock.steady_now() + intent_wait_limit(*v.io.svc.admission.env) +
                     operator_::kDesktopRoutePrefetchBudget + std::chrono::milliseconds(500);
  std::optional<bool> drive = caches.drive.find(account, key);
  while (!drive && clock.steady_now() < until) {
    // The tagger said the message asks for no desktop control: no read comes.
    if (v.reads.desktop_read->load() == kDesktopReadNotWanted) co_return false;
    asio::steady_timer tick(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
    co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    drive = caches.drive.find(account, key);
  }
  if (drive != true || caches.told.find(account, key) == false) co_return false;
  // Named: the read keeps a reference to its ask until it is done.
  const operator_::DesktopRouteAsk ask = node_desktop_route_ask(app);
  asio::awaitable<std::optional<bool>> one_look =
      operator_::classify_one_look(ask, v.user_text, v.io.svc.lane.main_lane_port, caches, account);
  const std::optional<bool> enough = co_await std::move(one_look);
  if (enough != true) co_return false;
  asio::awaitable<std::string> looking =
      answer_with_capture(app, v.io.session.owner, v.user_text, node_image_description_services(app));
  const std::string reply = co_await std::move(looking);
  co_await answer_without_model(v.io, v.answer, v.start, reply, kCaptureSource);
  co_return true;
}

// A pasted document (marked, or longer than 20,000 characters) is indexed into the sender's
// memory; the reply says how many anchors were kept and the stored message becomes the marker.
asio::awaitable<bool> answer_long_document(const EarlyAnswersView& v) {
  const bool marked = v.user_text.find("=== DOCUMENT START ===") != std::string::npos ||
                      v.user_text.find("=== DOCUMENT END ===") != std::string::npos;
  if (v.io.session.app == nullptr || !v.io.session.app->database || (!marked && v.user_text.size() <= 20000))
    co_return false;
  server::AppState* app = v.io.session.app;
  const std::string model = v.io.frame.model.value_or("");
  std::function<std::optional<DocumentIngest>()> index = [app, ctx = v.io.session.ctx, model,
                                                          text = v.user_text] {
    const db::MemoryAccess memory{
        .db = *app->database, .ctx = &ctx, .env = app->auth.env, .clock = app->auth.clock};
    return ingest_long_document(memory, model, text);
  };
  std::optional<DocumentIngest> ingest = co_await off_io(app, std::move(index));
  if (!ingest) co_return false;
  ChatTurnStart& start = v.start;
  std::function<bool()> replace = [app, id = start.user_message_id, cid = start.conversation_id,
                                   marker = ingest->marker] {
    auto replaced = db::replace_user_message_content(*app->database, id, cid, marker);
    if (!replaced) log::err("[chat] the long document's marker was not stored: " + replaced.error().message);
    return replaced.value_or(false);
  };
  (void)co_await off_io(app, std::move(replace));
  start.message_text = ingest->marker;
  co_await answer_without_model(v.io, v.answer, start, ingest->reply, kLongDocumentSource);
  co_return true;
}

// "!<command>": echoed, run (or refused) on this machine, and its output is the turn's answer.
// Without the node's switch such a message is an ordinary chat message.
asio::awaitable<bool> answer_chat_command(const EarlyAnswersView& v) {
  if (v.io.session.app == nullptr || !is_chat_command(v.user_text) ||
      !chat_commands_enabled(*v.io.svc.admission.env))
    co_return false;
  const std::string command = v.user_text.substr(1);
  const ordered echo = content_event("token", "$ " + command + "\n");
  co_await v.io.send(echo);
  const ChatCommandCaller caller{v.io.session.ctx, v.io.session.owner};
  asio::awaitable<std::string> running = run_chat_command(*v.io.session.app, caller, command);
  const std::string reply = co_await std::move(running);
  co_await answer_without_model(v.io, v.answer, v.start, reply, kChatCommandSource);
  co_return true;
}

// "/plan <task>": a read-only research loop on the operator's model writes a plan, which is the
// turn's answer; nothing is handed to the operator.
asio::awaitable<bool> answer_plan_mode(const EarlyAnswersView& v) {
  const std::optional<std::string> task = plan_mode_task(v.user_text);
  if (!task || v.io.session.app == nullptr || !v.io.session.app->database) co_return false;
  const ordered opening = content_event("token", fmt::format("Planning (read-only mode): {}\n\n", *task));
  co_await v.io.send(opening);
  const PlanModeServices services = node_plan_mode_services(*v.io.session.app, v.io.session.ctx, *task);
  asio::awaitable<std::string> planning = run_plan_mode(services, *task);
  const std::string plan = co_await std::move(planning);
  co_await answer_without_model(v.io, v.answer, v.start, plan, kPlanModeSource);
  co_return true;
}

// "/workflow <task>": the node's workflow command runs the fan-out here, before any hand-off to
// the operator, relaying its events; the turn ends with its "done" event.
asio::awaitable<bool> answer_workflow_command(const EarlyAnswersView& v) {
  // The message as typed: "/workflow " with only blanks after it is the command (its usage line),
  // though the turn's own text has been trimmed to the bare word.
  const std::string typed = v.io.frame.text.starts_with("/workflow ") ? v.io.frame.text : v.user_text;
  if (v.io.session.app == nullptr || !typed.starts_with("/workflow ")) co_return false;
  const TurnWorkflowCommand command = chat_state(*v.io.session.app).turns->run_workflow_command;
  if (!command) co_return false;
  auto running = command(v.io.session.ctx, typed, v.io.send);
  std::optional<TurnWorkflowReply> reply = co_await std::move(running);
  if (!reply) co_return false;
  if (reply->workflow.is_null()) {
    co_await answer_without_model(v.io, v.answer, v.start, reply->reply, kSlashCommandSource);
    co_return true;
  }
  ordered done;
  done["type"] = "done";
  done["content"] = reply->reply;
  done["workflow"] = reply->workflow;
  co_await v.io.send(done);
  v.io.session.running_messages.push_back(role_message("user", v.start.message_text));
  v.io.session.running_messages.push_back(role_message("assistant", reply->reply));
  TurnSaveInputs inputs;
  inputs.final_answer = reply->reply;
  co_await save_session_turn(v.io.session, v.start, std::move(inputs));
  co_return true;
}

// One sentence about what comes, shown when the message is long for the lane's measured prompt
// speed or the machine is slow; true when a thought was shown.
asio::awaitable<bool> show_turn_start_thought(const TurnIo& io, const ChatTurnStart& turn) {
  if (io.session.app == nullptr || !io.svc.lane.pre_read) co_return false;
  const uint32_t speed = io.svc.lane.prompt_speed ? io.svc.lane.prompt_speed() : kInitialPromptSpeed;
  const uint32_t triage = chat_state(*io.session.app).turns->triage_average_ms.load();
  const TurnStartThoughtGate gate = turn_start_thought_gate(turn.message_text, speed, triage);
  if (!gate.wanted) co_return false;
  const auto started = io.svc.lane.clock->steady_now();
  PreReadRequest request;
  if (io.svc.active_model) request.model = co_await io.svc.active_model();
  request.port = io.svc.lane.main_lane_port;
  // The running conversation behind the session's system prompt, as the answer will be sent, so
  // that the lane's cached prefix serves both.
  request.messages = json::array();
  if (io.session.running_messages.empty() ||
      context::message_role(io.session.running_messages.front()) != "system")
    request.messages.push_back(role_message("system", io.session.system_prompt));
  for (const json& m : io.session.running_messages) request.messages.push_back(m);
  const json& last = request.messages.back();
  if (context::message_role(last) != "user" || !last.contains("content") ||
      last["content"] != turn.message_text)
    request.messages.push_back(role_message("user", turn.message_text));
  request.conversation_id = turn.conversation_id;
  if (io.svc.chat_slots && turn.conversation_id >= 1) {
    std::function<uint32_t()> plan = [&svc = io.svc] { return svc.chat_slots(); };
    request.slot_count = co_await off_io(io.session.app, std::move(plan));
  }
  asio::awaitable<std::optional<std::string>> reading = io.svc.lane.pre_read(std::move(request));
  const std::optional<std::string> thought = co_await std::move(reading);
  if (!thought) co_return false;
  const std::string shown = shown_thought(*thought);
  if (shown.empty()) co_return false;
  co_await send_thought(io.send, shown);
  const uint32_t measured = io.svc.lane.prompt_speed ? io.svc.lane.prompt_speed() : 0;
  log::out(
      turn_start_thought_line(ms_between(started, io.svc.lane.clock->steady_now()), gate, measured, shown));
  co_return true;
}

// A short reply the chat lane words from the facts alone (with the sentence to fall back on,
// when given).
SayFromFacts say_on_chat_lane(const SessionTurnServices& svc, std::string fallback = {}) {
  return chat_lane_fact_writer(svc.lane, svc.active_model, std::move(fallback));
}

// Saves the facts a message states about the person and, when any was saved, answers with their
// confirmation as the turn's one "done"; true when the turn was answered so.
asio::awaitable<bool> answer_with_learned_facts(const EarlyAnswersView& v) {
  if (!v.io.svc.node) co_return false;
  const ChatTurnStart& turn = v.start;
  const MessageSignals& signals = v.signals;
  const RequestContext ctx = v.io.session.ctx;
  const std::string message = turn.message_text;
  std::function<std::vector<std::string>()> learn = [&svc = v.io.svc, ctx, signals, message] {
    return svc.node->learn_personal_facts(ctx, signals, message);
  };
  const std::vector<std::string> saved = co_await off_io(v.io.session.app, std::move(learn));
  if (saved.empty()) co_return false;
  const ChatFacts rows = fact_answer_rows(saved);
  // Named: the reply coroutine keeps a reference to the writer until it is done.
  const SayFromFacts writer = say_on_chat_lane(v.io.svc, std::string(kFactAnswerFallback));
  asio::awaitable<std::string> say =
      say_facts_or_table(writer, rows, message, std::string(kFactAnswerPurpose));
  const std::string reply = co_await std::move(say);
  log::out(
      fmt::format("[Memory] saved {} fact(s) the person stated - answered without routing", saved.size()));
  co_await answer_without_model(v.io, v.answer, turn, reply, kFactAnswerSource);
  co_return true;
}

}  // namespace

// A thought shows first when the reply will be slow to start; then the turn waits for the read,
// up to its limit.
// A message that only states facts about the person, and the chat's own slash commands, are
// answered here without routing; true when the turn was answered so.
asio::awaitable<bool> answer_before_routing(const EarlyAnswersView& v) {
  const bool indexed = co_await answer_long_document(v);
  if (indexed) co_return true;
  const bool ran_command = co_await answer_chat_command(v);
  if (ran_command) co_return true;
  const bool planned = co_await answer_plan_mode(v);
  if (planned) co_return true;
  if (!v.resumed) v.thought_shown = co_await show_turn_start_thought(v.io, v.start);
  // The wait is bounded by a setting: a read slower than that routes the message without it and
  // runs on beside the answer (take_late_signals).
  if (v.io.session.app != nullptr) {
    const std::chrono::milliseconds wait = prethink_wait_limit(*v.io.svc.admission.env);
    if (wait.count() > 0) v.reads.open();
    v.signals = co_await await_message_signals_within(v.reads.signals_slot, wait);
  }

  const bool answered_with_facts = co_await answer_with_learned_facts(v);
  if (answered_with_facts) co_return true;

  const bool ran_workflow = co_await answer_workflow_command(v);
  if (ran_workflow) co_return true;

  const bool looked = co_await answer_with_one_look(v);
  if (looked) co_return true;

  // Slash commands yield to a message that names a media job or shot (those words belong to the
  // media work).
  if (!v.io.svc.node || names_media_reference(v.user_text)) co_return false;
  SayFromFacts writer = say_on_chat_lane(v.io.svc);
  asio::awaitable<std::optional<std::string>> command =
      v.io.svc.node->slash_command(v.io.session.ctx, v.user_text, std::move(writer));
  const std::optional<std::string> reply = co_await std::move(command);
  if (!reply) co_return false;
  std::vector<std::string> rules;
  for (const nlohmann::json& rule : v.start.standing_directives)
    if (rule.is_string()) rules.push_back(rule.get<std::string>());
  co_await answer_without_model(v.io, v.answer, v.start, with_ending_rules(*reply, rules), kSlashCommandSource);
  co_return true;
}

// Sends a reply no model wrote as the turn's one "done" and saves it; the saved row's id.
asio::awaitable<std::optional<int64_t>> answer_without_model(const TurnIo& io, TurnAnswer& answer,
                                                             const ChatTurnStart& turn,
                                                             const std::string& reply,
                                                             std::string_view source) {
  answer.text = reply;
  answer.answered = true;
  answer.source = std::string(source);
  FinishingInputs finishing;
  finishing.user_text = turn.message_text;
  finishing.conversation_id = turn.conversation_id;
  finishing.user_message_id = turn.user_message_id;
  finishing.client_gone = io.session.client_gone;
  const bool save = co_await deliver_reply(finishing, io.svc.finishing, io.send, answer, reply);
  io.session.running_messages.push_back(role_message("user", turn.message_text));
  io.session.running_messages.push_back(role_message("assistant", reply));
  if (!save) co_return std::nullopt;
  TurnSaveInputs inputs;
  inputs.final_answer = reply;
  std::optional<int64_t> saved = co_await save_session_turn(io.session, turn, std::move(inputs));
  co_return saved;
}

// Opens a thought on the client and shows its text (the thought stays open for the answer).
asio::awaitable<void> send_thought(const TurnEventSend& send, std::string text) {
  ordered start;
  start["type"] = "thinking_start";
  co_await send(start);
  ordered delta;
  delta["type"] = "thinking_delta";
  delta["text"] = std::move(text);
  co_await send(delta);
}

// Files the message mentions with "@path" join its text before the chat lanes take it, each
// through the account's own gate.
asio::awaitable<void> read_file_mentions(const TurnIo& io, std::string& user_text) {
  if (io.session.app == nullptr || file_mentions_of(user_text).empty()) co_return;
  server::AppState* app = io.session.app;
  std::function<std::string()> read = [app, account = io.session.ctx.account_id, owner = io.session.owner,
                                       text = user_text] {
    return with_file_mentions(*app, account, owner, text);
  };
  user_text = co_await off_io(io.session.app, std::move(read));
}

// A message that points at a video is watched before it is routed and answered; the answer is
// then written from the record of what was seen and said, or from why it could not be fetched:
// the message to answer, none when it points at no video. A resumed turn keeps the first pass's.
asio::awaitable<std::optional<std::string>> watch_linked_video(const TurnIo& io,
                                                               const std::string& user_text) {
  if (!io.session.app || (io.frame.mode && text::ascii_lower(text::trim(*io.frame.mode)) == "operator"))
    co_return std::nullopt;
  const std::optional<VideoWatchSource> source = video_watch_source(user_text);
  if (!source) co_return std::nullopt;
  ordered watching;
  watching["type"] = "thinking_progress";
  watching["message"] = "Watching " + source->source + "…";
  watching["stage"] = "answer";
  co_await io.send(watching);
  media::WatchRequest request;
  request.source = source->source;
  const media::WatchServices services = node_watch_services(*io.session.app);
  auto report = co_await media::watch_video(*io.session.app, std::move(request), services);
  const bool ok = report.has_value();
  const std::string record = ok ? media::format_video_watch_report(*report, 1800) : report.error().message;
  if (ok)
    log::out(fmt::format("[Watch] watched {} before answering", source->source));
  else
    log::err(fmt::format("[Watch] could not watch {}: {}", source->source, record));
  const std::string observed_at = io.svc.images.vision ? io.svc.images.vision->time_of_day() : std::string();
  co_return watched_video_message(source->source, ok, record, user_text, observed_at);
}

}  // namespace sivo::chat::socket_turn
