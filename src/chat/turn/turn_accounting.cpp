#include "chat/turn/turn_accounting.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cctype>
#include <exception>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "chat/decide/handoff_filing_read.h"
#include "chat/decide/node_semantic_read.h"
#include "chat/learn/reply_decisions.h"
#include "chat/state/chat_lane_slots.h"
#include "chat/state/chat_state.h"
#include "chat/turn/chat_mirror.h"
#include "chat/turn/end_of_turn_saves.h"
#include "chat/turn/off_io.h"
#include "chat/turn/turn_usage.h"
#include "context/structured_handoff.h"
#include "core/log.h"
#include "core/text.h"
#include "db/stores/chat_turn_rows.h"
#include "db/stores/messages.h"
#include "db/stores/usage_reports.h"
#include "lanes/lane_runtime_state.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::chat {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr int64_t kSecondsPerDay = 86'400;
constexpr uint32_t kMaxBuddyLevel = 100;

struct PriceRow {
  std::string_view name;
  double input_per_million;
  double output_per_million;
};

// The first row whose name the lower-cased model id contains prices it; "gpt-4o-mini" comes before
// "gpt-4o" because it is its own, far cheaper model.
constexpr PriceRow kPriceTable[] = {
    {"gpt-4o-mini", 0.15, 0.6},     {"gpt-4o", 2.5, 10},          {"gpt-4", 30, 60},
    {"gpt-3.5", 0.5, 1.5},          {"gpt-35", 0.5, 1.5},         {"claude-3-opus", 15, 75},
    {"claude-opus", 15, 75},        {"claude-3-sonnet", 3, 15},   {"claude-sonnet", 3, 15},
    {"claude-3-haiku", 0.25, 1.25}, {"claude-haiku", 0.25, 1.25}, {"gemini", 0.5, 1.5},
    {"deepseek", 0.14, 0.28},
};

std::string optional_debug(std::optional<uint64_t> value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

uint64_t ledger_figure(const ordered_json& ledger, const char* name) {
  auto it = ledger.find(name);
  if (it == ledger.end() || !it->is_number_unsigned()) {
    if (it != ledger.end() && it->is_number_integer() && it->get<int64_t>() > 0)
      return static_cast<uint64_t>(it->get<int64_t>());
    return 0;
  }
  return it->get<uint64_t>();
}

uint64_t budget_ms(const TurnClock& clock) { return whole_ms(clock.allowance().allowance); }
uint64_t promise_ms(const TurnClock& clock) { return whole_ms(clock.first_answer_deadline()); }

// The clock's marks by their ms (equal values keep their order), each as the ms since the one before.
std::string marks_by_time(const TurnClock& clock) {
  std::vector<TurnMilestone> marks = clock.milestones();
  std::stable_sort(marks.begin(), marks.end(),
                   [](const TurnMilestone& a, const TurnMilestone& b) { return a.ms < b.ms; });
  std::string out;
  uint64_t previous = 0;
  for (const TurnMilestone& m : marks) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{}={}", m.name, m.ms > previous ? m.ms - previous : 0);
    previous = std::max(previous, m.ms);
  }
  const uint64_t provider_ms = sum_turn_waits_ms(clock.waits());
  if (provider_ms > 0) {
    if (!out.empty()) out += ' ';
    out += fmt::format("provider={} this_device={}", provider_ms, turn_active_ms(clock));
  }
  return out.empty() ? std::string("nothing was marked") : out;
}

bool answer_missed(const TurnClock& clock) {
  const std::optional<uint64_t> answer = first_visible_answer_ms(clock);
  return !answer || *answer >= promise_ms(clock);
}

void log_failed_write(std::string_view what, int64_t conversation_id, const Status& status) {
  if (!status)
    log::err(fmt::format("[chat] could not store the {} of cid={}: {}", what, conversation_id,
                         status.error().message));
}

}  // namespace

TurnTimings compute_turn_timings(const TurnAccountingFigures& figures,
                                 std::chrono::steady_clock::time_point turn_start,
                                 std::chrono::steady_clock::time_point now, std::string_view answer) {
  TurnTimings t;
  t.time_ms = whole_ms(now - figures.model_request_start);
  t.model_ttft_ms = figures.model_first_token_ms.value_or(t.time_ms);
  t.ttft_ms = figures.turn_first_response_ms.value_or(t.model_ttft_ms);
  t.pre_model_ms = whole_ms(figures.model_request_start - turn_start);
  t.turn_ttft_ms = t.pre_model_ms + t.model_ttft_ms;
  t.output_tokens = std::max<uint32_t>(context::estimate_text_tokens(figures.model, answer), 1);
  t.speed_tps = speed_tps_text(t.output_tokens, t.model_ttft_ms, t.time_ms);
  return t;
}

double turn_cost_usd(std::string_view model, uint32_t prompt_tokens, uint32_t output_tokens) {
  // Only a provider-qualified id is priced: a bare name is a local model file.
  if (model.find('/') == std::string_view::npos) return 0.0;
  const std::string name = text::ascii_lower(model);
  PriceRow price{"", 1, 3};  // a provider model the table does not know
  for (const PriceRow& row : kPriceTable) {
    if (name.find(row.name) != std::string::npos) {
      price = row;
      break;
    }
  }
  return static_cast<double>(prompt_tokens) / 1e6 * price.input_per_million +
         static_cast<double>(output_tokens) / 1e6 * price.output_per_million;
}

std::string chat_trace_line(const TurnAccountingFigures& f, const TurnTimings& t) {
  const std::optional<uint64_t> backend = f.window.backend_context_window
                                              ? std::optional<uint64_t>(*f.window.backend_context_window)
                                              : std::nullopt;
  return fmt::format(
      "[ChatTrace] model={} source={} workload={} ctx_mode={} history_msgs={} request_msgs={} "
      "prompt_tokens={} "
      "ledger_retained={} ledger_cacheable={} context_window={} desired_ctx={} backend_ctx={} ttft_ms={} "
      "turn_ttft_ms={} pre_model_ms={} total_ms={} recall_ms={} context_probe_ms={} output_tokens={} "
      "speed_tps={} engine_prompt_n={}",
      f.model, f.response_source, f.workload, f.context_mode, f.history_messages, f.request_messages,
      f.prompt_tokens, ledger_figure(f.context_ledger, "retained_tokens"),
      ledger_figure(f.context_ledger, "cacheable_tokens"), f.window.context_window,
      f.window.desired_context_window, optional_debug(backend), t.ttft_ms, t.turn_ttft_ms, t.pre_model_ms,
      t.time_ms, f.recall_ms, f.context_probe_ms, t.output_tokens, t.speed_tps,
      optional_debug(f.engine_prompt_n));
}

void mark_turn_clock_end(TurnClock& clock, const TurnAccountingFigures& figures, const TurnTimings& timings,
                         std::string_view answer) {
  record_turn_milestone(clock, "first_decode", timings.turn_ttft_ms);
  if (figures.model_answered && !answer.empty() && figures.turn_first_response_ms)
    record_turn_milestone(clock, "first_answer_frame", *figures.turn_first_response_ms);
  mark_turn_milestone(clock, "done");
  if (answer_missed(clock)) mark_turn_milestone(clock, "deadline_missed");
}

std::string turn_clock_line(const TurnClock& clock, std::string_view transport, std::string_view model,
                            uint32_t attempt) {
  const uint64_t elapsed = turn_elapsed_ms(clock.clock(), clock.start());
  const std::optional<uint64_t> answer = first_visible_answer_ms(clock);
  const uint64_t budget = budget_ms(clock);
  return fmt::format(
      "[TurnClock] turn={} transport={} model={} attempt={} elapsed_ms={} answer_ms={} promise_ms={} "
      "budget_ms={} remaining_ms={} miss={} providers={} {}",
      clock.turn_id(), transport, model, attempt, elapsed,
      answer ? std::to_string(*answer) : std::string("none"), promise_ms(clock), budget,
      budget > elapsed ? budget - elapsed : 0, answer_missed(clock), clock.waits().size(),
      marks_by_time(clock));
}

ordered_json turn_clock_json(const TurnClock& clock, uint32_t attempt) {
  ordered_json out;
  out["turn_id"] = clock.turn_id();
  out["attempt"] = attempt;
  out["elapsed_ms"] = turn_elapsed_ms(clock.clock(), clock.start());
  const std::optional<uint64_t> answer = first_visible_answer_ms(clock);
  out["answer_ms"] = answer ? ordered_json(*answer) : ordered_json(nullptr);
  out["promise_ms"] = promise_ms(clock);
  out["budget_ms"] = budget_ms(clock);
  out["miss"] = answer_missed(clock);
  out["provider_ms"] = sum_turn_waits_ms(clock.waits());
  out["this_device_ms"] = turn_active_ms(clock);
  ordered_json providers = ordered_json::array();
  for (const ProviderWait& w : clock.waits()) {
    ordered_json p;
    p["model"] = w.label;
    p["elapsed_ms"] = w.whole_ms;
    p["first_content_ms"] = w.first_answer_ms ? ordered_json(*w.first_answer_ms) : ordered_json(nullptr);
    providers.push_back(std::move(p));
  }
  out["providers"] = std::move(providers);
  ordered_json marks = ordered_json::object();
  for (const TurnMilestone& m : clock.milestones()) marks[m.name] = m.ms;
  out["marks"] = std::move(marks);
  return out;
}

ordered_json build_usage_event(const TurnAccountingFigures& f, const TurnTimings& t, double cost_usd,
                               const TurnClock& clock) {
  ordered_json event;
  event["type"] = "usage";
  event["tokens"] = t.output_tokens;
  event["prompt_tokens"] = f.prompt_tokens;
  event["ttft_ms"] = t.ttft_ms;
  event["first_response_ms"] = t.ttft_ms;
  event["model_ttft_ms"] = t.model_ttft_ms;
  event["time_ms"] = t.time_ms;
  event["speed_tps"] = t.speed_tps;
  event["model"] = f.model;
  event["context_window"] = f.window.context_window;
  event["desired_context_window"] = f.window.desired_context_window;
  event["theoretical_context_window"] = f.window.theoretical_context_window;
  event["backend_context_window"] = f.window.backend_context_window
                                        ? ordered_json(*f.window.backend_context_window)
                                        : ordered_json(nullptr);
  event["backend_context_source"] = f.window.backend_context_source;
  event["context_ledger"] = f.context_ledger;
  event["agentic_context_plan"] = f.agentic_context_plan;
  event["recall_ms"] = f.recall_ms;
  event["context_probe_ms"] = f.context_probe_ms;
  event["response_source"] = f.response_source;
  event["cost_usd"] = cost_usd;
  event["turn_clock"] = turn_clock_json(clock, f.attempt);
  return event;
}

TurnTimings measure_session_turn(ChatSocketSession& session, ChatTurnStart& turn,
                                 const TurnAccountingFigures& figures, std::string_view answer) {
  const Clock& clock = turn.clock->clock();
  const auto now = clock.steady_now();
  TurnTimings timings = compute_turn_timings(figures, turn.turn_start, now, answer);
  if (figures.window.context_window != 0 && session.app)
    session.app->last_turn_context_window.store(figures.window.context_window);
  if (session.app)
    chat_state(*session.app)
        .caches.measured_reuse.record(turn.conversation_id, figures.prompt_tokens, figures.engine_prompt_n,
                                      now);
  session.last_activity = now;
  log::out(chat_trace_line(figures, timings));
  mark_turn_clock_end(*turn.clock, figures, timings, answer);
  log::out(turn_clock_line(*turn.clock, turn.transport, figures.model, figures.attempt));
  return timings;
}

asio::awaitable<bool> send_usage_event(ChatSocketSession& session, const ordered_json& usage) {
  co_return co_await send_session_event(session, usage);
}

std::string buddy_day(int64_t unix_secs) {
  // Whole days: a time before the epoch still counts down to the day it lies in.
  int64_t days = unix_secs / kSecondsPerDay;
  if (unix_secs < 0 && unix_secs % kSecondsPerDay != 0) days -= 1;
  return fmt::format("day_{}", days);
}

void update_buddy_record(server::CompanionState& buddy, int64_t unix_secs,
                         const std::function<void(server::CompanionState&)>& award) {
  const std::string today = buddy_day(unix_secs);
  if (today != buddy.last_active_day) {
    buddy.streak_days = buddy.last_active_day.empty() ? 1 : buddy.streak_days + 1;
    buddy.last_active_day = today;
    buddy.messages_today = 0;
    if (award) award(buddy);
  }
  buddy.messages_today += 1;
  buddy.total_messages += 1;
  buddy.xp += 1;
  buddy.level = static_cast<uint32_t>(std::min<uint64_t>(buddy.xp / 100 + 1, kMaxBuddyLevel));
  if (buddy.messages_today > 50)
    buddy.mood = "focused";
  else if (buddy.messages_today > 20)
    buddy.mood = "happy";
  if (award) award(buddy);
}

std::string transcript_messages_json(const context::MessageList& request_messages) {
  try {
    const size_t skip =
        request_messages.size() > kTranscriptMessages ? request_messages.size() - kTranscriptMessages : 0;
    json kept = json::array();
    for (size_t i = skip; i < request_messages.size(); ++i) {
      json message = request_messages[i];
      if (message.is_object()) {
        auto content = message.find("content");
        if (content != message.end() && content->is_string())
          *content =
              text::truncate_chars_marked(content->get_ref<const std::string&>(), kTranscriptContentChars);
      }
      kept.push_back(std::move(message));
    }
    return kept.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return fmt::format("JSON serialize error: {}", e.what());
  }
}

std::optional<std::string> context_snapshot_summary(const context::MessageList& request_messages,
                                                    context::HandoffFiling* filing) {
  if (request_messages.size() < kSnapshotMinMessages) return std::nullopt;
  return snapshot_summary_to_store(
      context::compact_to_structured_handoff(request_messages, kSnapshotHandoffChars, filing));
}

std::optional<std::string> snapshot_summary_to_store(std::string_view summary) {
  if (text::char_count(summary) < kSnapshotMinSummaryChars) return std::nullopt;
  return text::truncate_chars_marked(summary, kSnapshotStoredChars);
}

asio::awaitable<std::optional<int64_t>> save_session_turn(ChatSocketSession& session,
                                                          const ChatTurnStart& turn, TurnSaveInputs inputs) {
  server::AppState* app = session.app;
  if (!app) co_return std::nullopt;
  const int64_t now_secs =
      unix_seconds(turn.clock ? turn.clock->clock().system_now() : SystemClock::instance().system_now());
  app->companion.write([&](server::CompanionState& buddy) {
    update_buddy_record(buddy, now_secs, inputs.award_achievements);
    return 0;
  });
  // Without a conversation nothing is stored, and there is no slot of its own to save.
  const int64_t cid = turn.conversation_id;
  db::Database* db = app->database.get();
  if (cid < 1 || !db) co_return std::nullopt;

  const std::string user_text = turn.message_text;
  const std::string answer = inputs.final_answer;
  const std::optional<std::string> attachments = inputs.attachments;
  const int64_t admitted_id = turn.user_message_id;
  std::function<std::optional<int64_t>()> store_rows = [db, cid, user_text, answer, attachments,
                                                        admitted_id] {
    // The answer stands right after the message it answers, however many came in after it.
    std::optional<int64_t> question;
    if (admitted_id >= 1) question = admitted_id;
    if (!user_text.empty()) {
      auto user = save_user_message_once(*db, cid, user_text);
      if (!user)
        log::err(
            fmt::format("[chat] could not store the user message of cid={}: {}", cid, user.error().message));
      else
        question = *user;
    }
    std::optional<std::string_view> extra;
    if (attachments) extra = *attachments;
    auto stored = db::append_chat_message_row(*db, cid, "assistant", answer, extra, question);
    if (!stored) {
      log::err(fmt::format("[chat] could not store the answer of cid={}: {}", cid, stored.error().message));
      return std::optional<int64_t>();
    }
    return std::optional<int64_t>(*stored);
  };
  const std::optional<int64_t> assistant_id = co_await off_io(app, std::move(store_rows));
  if (assistant_id) mirror_done_event(*app, session.ctx, cid, session.origin, answer);
  if (assistant_id) {
    // What the stored reply committed to is read in the background and kept with the conversation.
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    start_reply_decisions_reader(executor, *app, session.ctx, cid, answer);
  }

  context::MessageList request = std::move(inputs.request_messages);
  const std::string model = inputs.model;
  context::HandoffFiling* filing = &app->context_caches.handoff_filing;
  // The handoff built below may start a filing of its lines on the decision lanes.
  install_handoff_filing(
      *filing, co_await asio::this_coro::executor, server::blocking_pool_of(*app),
      [app](SemanticReadRequest read) { return run_node_semantic_read(*app, std::move(read)); },
      app->lanes ? app->lanes->ports.main : 0);
  std::function<void()> store_context = [db, cid, request = std::move(request), model, assistant_id, filing] {
    log_failed_write("transcript", cid,
                     upsert_transcript(*db, cid, transcript_messages_json(request), model));
    if (!assistant_id) return;
    if (auto summary = context_snapshot_summary(request, filing))
      log_failed_write("context snapshot", cid,
                       upsert_context_snapshot(*db, cid, *summary, *assistant_id,
                                               static_cast<int64_t>(request.size()), model));
  };
  co_await off_io(app, std::move(store_context));

  std::function<void()> save_slot = [app, cid] {
    auto slots = chat_lane_slots(*app);
    if (!slots->kv) return;
    save_turn_complete_kv_slot(*app, slots->kv, cid, plan_chat_slots(*app), app->lanes->ports.main);
  };
  co_await off_io(app, std::move(save_slot));
  co_return assistant_id;
}

asio::awaitable<void> record_session_turn_usage(ChatSocketSession& session, const ChatTurnStart& turn,
                                                const TurnAccountingFigures& figures,
                                                const TurnTimings& timings, double cost_usd) {
  const int64_t cid = turn.conversation_id;
  server::AppState* app = session.app;
  if (cid < 1 || !app || !app->database) co_return;
  db::Database* db = app->database.get();
  const uint32_t input = figures.prompt_tokens;
  const uint32_t output = timings.output_tokens;
  const std::string model = figures.model;
  std::function<void()> insert = [db, cid, input, output, cost_usd, model] {
    log_failed_write("usage row", cid, insert_conversation_usage(*db, cid, input, output, cost_usd, model));
  };
  co_await off_io(app, std::move(insert));
}

}  // namespace sivo::chat
