#include "chat/turn/reply_finishing.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "chat/prompt/prompt_switches.h"
#include "chat/reply/answer_guards.h"
#include "chat/reply/model_answer_clean.h"
#include "chat/reply/repetition.h"
#include "chat/reply/reply_contracts.h"
#include "chat/turn/run_state_reply.h"
#include "chat/reply/think_blocks.h"
#include "chat/reply/year_spacing.h"
#include "chat/turn/answer_guard.h"
#include "chat/turn/answer_tidy.h"
#include "chat/turn/colour_swatch.h"
#include "chat/turn/end_of_turn_saves.h"
#include "chat/turn/node_text_check.h"
#include "chat/reply/quality_repair.h"
#include "chat/turn/reply_tool_calls.h"
#include "chat/turn/turn_event_objects.h"
#include "chat/turn/unanswered_turn.h"
#include "core/log.h"
#include "core/text.h"
#include "core/text_scan.h"
#include "db/database.h"
#include "db/stores/chat_turn_rows.h"
#include "db/stores/messages.h"

namespace sivo::chat {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

ordered replace_event(std::string_view text) {
  ordered e;
  e["type"] = "replace";
  e["text"] = text;
  return e;
}

bool gone(const FinishingInputs& in) { return in.client_gone && in.client_gone->load(); }

asio::awaitable<void> run_off_io(const FinishingServices& services, std::function<void()> job) {
  co_await run_step_off_io(services, std::move(job));
}

// A client that went away during the turn: the finished reply is stored only when it still answers
// the conversation's latest question.
asio::awaitable<void> keep_reply_of_gone_client(const FinishingInputs& in, const FinishingServices& services,
                                                const TurnAnswer& answer) {
  db::Database* db = services.db;
  const int64_t cid = in.conversation_id;
  std::optional<std::string> latest;
  if (db != nullptr && cid >= 1 && !answer.text.empty()) {
    std::function<void()> read = [db, cid, &latest] { latest = latest_stored_user_text(*db, cid); };
    co_await run_off_io(services, std::move(read));
  }
  if (!latest || *latest != in.user_text) {
    log::out(fmt::format(
        "[chat] client disconnected before response delivery completed; skipping stale persist for cid={}",
        cid));
    co_return;
  }
  log::out(fmt::format(
      "[chat] client disconnected but the finished reply still answers the latest question - keeping it for "
      "cid={}",
      cid));
  const std::string guarded = guard_chat_answer(in.user_text, answer.text);
  const std::string user_text = in.user_text;
  const std::optional<int64_t> question =
      in.user_message_id >= 1 ? std::optional<int64_t>(in.user_message_id) : std::nullopt;
  std::function<void()> store = [db, cid, user_text, guarded, question] {
    (void)store_turn_exchange(*db, cid, user_text, guarded, "[chat]", question);
  };
  co_await run_off_io(services, std::move(store));
  if (services.mirror_done) services.mirror_done(cid, guarded);
}

// The plain failure message of a turn with nothing usable: sent as an error and stored as the
// assistant's reply. A work turn's message says what the conversation's newest operator run has
// written so far, or offers to run a task when no run has begun.
asio::awaitable<void> tell_nothing_usable(const FinishingInputs& in, const FinishingServices& services,
                                          const TurnEventSend& send, const TurnAnswer& answer) {
  // What the stream already showed (the node's text, a call in the model's syntax) is taken back.
  if (answer.streamed) {
    ordered cleared = replace_event("");
    co_await send(cleared);
  }
  db::Database* db = services.db;
  const int64_t cid = in.conversation_id;
  std::optional<RunStateSoFar> run;
  if (in.work_turn && db != nullptr && cid >= 1) {
    std::function<void()> read = [db, cid, &run] { run = newest_run_state(*db, cid); };
    co_await run_off_io(services, std::move(read));
  }
  const std::string message = run ? nothing_usable_run_message(*run)
                                  : std::string(in.work_turn ? kNothingUsableWorkText : kNothingUsableText);
  log::out(fmt::format(
      "[Chat] the model returned nothing usable (work_turn={}, run_state={}) - answering from the run state",
      in.work_turn, run ? run_state_summary(*run) : std::string("none")));
  ordered event = content_event("error", message);
  co_await send(event);
  if (db == nullptr || cid < 1) co_return;
  const std::optional<int64_t> question =
      in.user_message_id >= 1 ? std::optional<int64_t>(in.user_message_id) : std::nullopt;
  std::function<void()> store = [db, cid, message, question] {
    if (auto stored = db::append_chat_message_row(*db, cid, "assistant", message, std::nullopt, question);
        !stored)
      log::err(fmt::format("[chat] could not store the failure message: {}", stored.error().message));
  };
  co_await run_off_io(services, std::move(store));
}

// A rewrite is screened as the first answer was: against the turn's own request, whose newest
// message is the person's, and the node's fixed texts (the rewrite instruction among them); then
// guarded.
// An answer a local engine wrote, by the response source label the turn gave it.
bool is_local_answer(std::string_view source) {
  return source.starts_with("local-stream") || source.starts_with("fast-local-fallback") ||
         source.starts_with("llama-nonstream") || source.starts_with("ollama-nonstream") ||
         source.starts_with("instant-small-thinking");
}

// The answer, counted against its request's limits, takes the corrected reply when one came.
asio::awaitable<void> hold_to_countable_limits(CountableLimits& limits, TurnAnswer& answer) {
  asio::awaitable<std::optional<std::string>> counting = limits.hold(answer.text, answer.streamed);
  std::optional<std::string> corrected = co_await std::move(counting);
  if (corrected) answer.text = std::move(*corrected);
}

// The request's output contracts and the phrases it forbids, held on a finished text: a phrase
// the model wrote anyway is masked.
std::string held_to_contracts(const FinishingInputs& in, std::string_view text) {
  std::string out = enforce_reply_contracts(in.user_text, text, in.standing_directives, in.brief_reply);
  const std::vector<std::string> banned = restricted_phrases_of(in.user_text);
  if (has_restricted_phrase(out, banned)) out = mask_restricted_phrases(out, banned);
  return out;
}

std::string screened_rewrite(const FinishingInputs& in, const std::string& rewrite) {
  return guard_chat_answer(in.user_text,
                           held_to_contracts(in, strip_node_texts(rewrite, json(in.request_messages)).text));
}

// The tool calls and search tags of an answer from the chat lane's stream, run (a strict turn and
// a turn with the tool loop off run none).
asio::awaitable<void> run_answer_tools(const FinishingInputs& in, const FinishingServices& services,
                                       const TurnEventSend& send, TurnAnswer& answer) {
  if (in.strict || in.chat_port == 0 || answer.source != "local-stream:" + std::to_string(in.chat_port) ||
      !chat_tool_loop_enabled(*services.env))
    co_return;
  ReplyToolInputs tool_inputs;
  tool_inputs.request_messages = in.request_messages;
  tool_inputs.reply_tokens = in.reply_tokens;
  tool_inputs.reply_reserve = in.reply_reserve;
  tool_inputs.read_only_tools = in.carries_untrusted_material;
  tool_inputs.env = services.env;
  co_await run_reply_tools(tool_inputs, services.tools, send, answer);
}

// The node's texts taken out of the answer; false when nothing of it was left, even after one
// greedy retry asked without the node's notes. A retry that is a tool call runs it as the first
// answer's did.
asio::awaitable<bool> take_out_node_texts(const FinishingInputs& in, const FinishingServices& services,
                                          const TurnEventSend& send, TurnAnswer& answer) {
  const json messages(in.request_messages);
  NodeTextRemoval removal = strip_node_texts(answer.text, messages);
  if (removal.removed == 0) co_return true;
  log::out(fmt::format("[Chat] the answer repeated the node's own text: {} sentence(s) taken out",
                       removal.removed));
  bool asked_again = false;
  if (removal.text.empty() && services.retry_greedy) {
    const json bare = request_without_node_notes(messages);
    std::string failure;
    asio::awaitable<std::optional<std::string>> asked = services.retry_greedy(bare, failure);
    const std::optional<std::string> retried = co_await std::move(asked);
    asked_again = retried.has_value();
    if (retried) removal = strip_node_texts(clean_model_answer(strip_think_blocks(*retried)), messages);
    log::out(fmt::format("[Chat] asked again without the node's notes: {}",
                         removal.text.empty() ? "nothing usable" : "answered"));
  }
  if (removal.text.empty()) co_return false;
  answer.text = std::move(removal.text);
  if (answer.streamed) {
    ordered event = replace_event(answer.text);
    co_await send(event);
    answer.shown_differs = false;
  }
  if (asked_again && !parse_reply_tool_calls(answer.text).empty()) co_await run_answer_tools(in, services, send, answer);
  co_return true;
}

// An answer that copies what its request already holds (an earlier answer, the person's earlier
// words, a recalled turn of another conversation) is no reply to this message: it is asked for once
// more, greedily and without the node's notes, and the new answer is kept when it passes the check.
asio::awaitable<void> ask_again_after_copy(const FinishingInputs& in, const FinishingServices& services,
                                           const TurnEventSend& send, TurnAnswer& answer) {
  if (!services.retry_greedy) co_return;
  const json bare = request_without_node_notes(json(in.request_messages));
  std::string failure;
  asio::awaitable<std::optional<std::string>> asked = services.retry_greedy(bare, failure);
  const std::optional<std::string> retried = co_await std::move(asked);
  std::string text = retried ? guard_chat_answer(in.user_text, clean_model_answer(strip_think_blocks(*retried)))
                             : std::string();
  const std::vector<json> bare_list(bare.begin(), bare.end());
  const bool passes = !text::trim(text).empty() && !answer_is_unusable(text) &&
                      !services.check_answer_quality(in.user_text, bare_list, text) &&
                      !services.check_answer_quality(in.user_text, in.request_messages, text);
  log::out(fmt::format("[Chat] the answer copied what the request holds - asked again without the node's notes: {}",
                       passes ? "answered" : "nothing better"));
  if (!passes) co_return;
  answer.text = std::move(text);
  answer.source += "+asked-again";
  if (answer.streamed) {
    ordered event = replace_event(answer.text);
    co_await send(event);
  }
}

}  // namespace

std::optional<std::string> latest_stored_user_text(db::Database& db, int64_t conversation_id) {
  Result<nlohmann::json> rows = db::recent_messages(db, conversation_id, kDeliveryCheckRows);
  if (!rows || !rows->is_array()) return std::nullopt;
  for (auto it = rows->rbegin(); it != rows->rend(); ++it) {
    if (!it->is_object() || it->value("role", "") != "user") continue;
    auto content = it->find("content");
    if (content != it->end() && content->is_string()) return content->get<std::string>();
    return std::string();
  }
  return std::nullopt;
}

ordered done_event(const TurnAnswer& answer, const std::string& final_answer, const std::string& model) {
  ordered e;
  e["type"] = "done";
  e["content"] = answer.streamed ? std::string() : final_answer;
  e["model"] = model;
  e["source"] = answer.source;
  return e;
}

asio::awaitable<FinishStep> finish_reply(const FinishingInputs& in, const FinishingServices& services,
                                         const TurnEventSend& send, TurnAnswer& answer,
                                         std::string& final_answer) {
  // A reply the client stopped before any text: one empty "done", nothing saved.
  if (answer.cancelled && text::trim(answer.text).empty()) {
    ordered done = done_event(answer, std::string(), in.model);
    co_await send(done);
    co_return FinishStep::ended;
  }

  // The turn's clock or weather card, else a card composed for a long answer.
  if (answer.answered)
    co_await add_answer_cards(in.user_text, in.cards, services.write_card, in.chat_port, send, answer);

  if (!answer.answered) {
    if (answer.text.empty()) {
      co_await tell_unanswered_turn(answer.failure, services.fallback_model, send, "[Chat]",
                                    services.missing_model_note);
    } else if (!gone(in)) {
      ordered event = content_event("error", kAllBackendsUnavailable);
      co_await send(event);
    }
    co_return FinishStep::ended;
  }

  if (gone(in)) {
    co_await keep_reply_of_gone_client(in, services, answer);
    co_return FinishStep::ended;
  }

  // Tool calls and search tags of an answer streamed from the chat lane run before the clean-up
  // takes what is left of their markup out.
  co_await run_answer_tools(in, services, send, answer);

  // An answer the stream stopped because it had started repeating itself: the repeated run is cut
  // off, the person sees the answer as it now stands and is told why it stops there.
  if (answer.repetition_stopped) {
    std::string cut = cut_repetition(answer.text);
    if (cut.size() < answer.text.size()) answer.text = std::move(cut);
    if (answer.streamed) {
      ordered event = replace_event(answer.text);
      co_await send(event);
      answer.shown_differs = false;
    }
    ordered notice = content_event("info", kRepeatStoppedNotice);
    co_await send(notice);
  }

  // An answer the engine cut off (or that stops mid-sentence) is continued, up to three times;
  // never one the person stopped, whose end is where they stopped it.
  if (!in.strict && in.auto_continue && !answer.cancelled && services.continue_answer) {
    ContinuationInputs continuing;
    continuing.request_messages = in.request_messages;
    if (answer.finish_reason_known) continuing.finish_was_length = answer.finish_was_length;
    continuing.repetition_stopped = answer.repetition_stopped;
    asio::awaitable<uint32_t> run =
        continue_cut_answer(continuing, answer.text, services.continue_answer, send);
    (void)co_await std::move(run);
  }

  // The node's own texts (its prompt, its notes, the recall block) never reach the page: they are
  // taken out, and an answer that was nothing else is asked for once more without the notes.
  const bool kept = co_await take_out_node_texts(in, services, send, answer);
  if (!kept) {
    co_await tell_nothing_usable(in, services, send, answer);
    co_return FinishStep::ended;
  }

  // An answer that cleans to nothing usable is asked for once more; when the retry fails too the
  // person is told plainly, that message is stored as the reply, and the turn ends.
  if (answer_is_unusable(answer.text)) {
    asio::awaitable<std::optional<std::string>> retry =
        retry_unusable_answer(in.request_messages, services.retry_answer);
    std::optional<std::string> retried = co_await std::move(retry);
    if (!retried) {
      co_await tell_nothing_usable(in, services, send, answer);
      co_return FinishStep::ended;
    }
    answer.text = std::move(*retried);
    if (answer.streamed) {
      ordered event = replace_event(answer.text);
      co_await send(event);
    }
  }

  // The clean-up both transports share: reasoning prose to the thinking view, search tags and
  // unexecuted tool calls out of the answer.
  const TidiedAnswer tidy = tidy_finished_answer(answer.text, AnswerTidySteps::socket);
  if (text::is_blank(answer.text)) {
    co_await tell_nothing_usable(in, services, send, answer);
    co_return FinishStep::ended;
  }
  if (!tidy.reasoning.empty()) {
    ordered thought = content_event("thinking_delta", tidy.reasoning);
    co_await send(thought);
  }

  // The request's output contracts, held on the finished text.
  std::string enforced = held_to_contracts(in, answer.text);
  const bool contracts_changed = text::trim(enforced) != text::trim(answer.text);
  if (contracts_changed) answer.text = std::move(enforced);

  // The answer guard.
  std::string guarded = guard_chat_answer(in.user_text, answer.text);
  const bool guard_changed = guarded != answer.text || contracts_changed;
  answer.text = std::move(guarded);
  if ((tidy.changed || guard_changed || answer.shown_differs) && answer.streamed) {
    ordered event = replace_event(answer.text);
    co_await send(event);
  }

  const bool local = is_local_answer(answer.source);
  // A local answer is counted against the limits its request set, once more asked when it breaks one.
  if (local && services.countable) co_await hold_to_countable_limits(*services.countable, answer);

  // The quality check of a local answer logs why an answer failed it.
  if (services.check_answer_quality) {
    std::optional<std::string> reason;
    if (local) reason = services.check_answer_quality(in.user_text, in.request_messages, answer.text);
    if (reason) log::out(fmt::format("[Chat] the answer failed the quality check: {}", *reason));
    // One rewrite, kept only when it passes the guard and the check.
    if (reason && in.repair_allowed && services.repair) {
      ordered progress;
      progress["type"] = "thinking_progress";
      progress["message"] = "Thinking through the answer";
      progress["stage"] = "repair";
      co_await send(progress);
      const nlohmann::json messages =
          quality_repair_messages(in.system_prompt, in.request_messages, answer.text, *reason);
      const uint32_t cap =
          std::min<uint32_t>(in.reply_tokens == 0 ? kRepairMaxTokens : in.reply_tokens, kRepairMaxTokens);
      asio::awaitable<std::optional<std::string>> call = services.repair(messages, cap);
      const std::optional<std::string> repaired = co_await std::move(call);
      if (repaired) {
        std::string guarded = screened_rewrite(in, *repaired);
        if (!text::trim(guarded).empty() &&
            !services.check_answer_quality(in.user_text, in.request_messages, guarded)) {
          answer.text = std::move(guarded);
          answer.source += "+quality-repair";
          if (answer.streamed) {
            ordered event = replace_event(answer.text);
            co_await send(event);
          }
        }
      }
      ordered end = content_event("thinking_end", "");
      end.erase("content");
      co_await send(end);
    }
    if (reason && (*reason == kRepeatedAnswerVerdict || *reason == kCopiedContextVerdict) &&
        !answer.source.ends_with("+quality-repair"))
      co_await ask_again_after_copy(in, services, send, answer);
  }

  // Fence labels back on their backticks, and a swatch for an answer about colours.
  const std::string visual = add_colour_swatch(in.user_text, normalise_fence_labels(answer.text));
  if (visual != answer.text) {
    const bool appended = visual.starts_with(answer.text);
    log::out(appended ? "[chat] colour answer: swatch added"
                      : "[chat] colour answer: fence labels normalised");
    if (answer.streamed) {
      ordered event =
          appended ? content_event("token", visual.substr(answer.text.size())) : replace_event(visual);
      co_await send(event);
    }
    answer.text = visual;
  }

  // The final answer is the buffer as it stands.
  final_answer = answer.text;

  // Figures copied out of live context: a year glued to its time word gets its space back, and the
  // "done" then carries the whole corrected answer.
  if (in.live_context) {
    std::string spaced = space_years_after_words(final_answer);
    if (spaced != final_answer) {
      final_answer = std::move(spaced);
      answer.text = final_answer;
      answer.streamed = false;
    }
  }

  // The guard once more on the final answer.
  std::string final_guarded = guard_chat_answer(in.user_text, final_answer);
  if (final_guarded != final_answer) {
    final_answer = std::move(final_guarded);
    if (answer.streamed) {
      ordered event = replace_event(final_answer);
      co_await send(event);
      answer.streamed = false;
    }
  }
  co_return FinishStep::deliver;
}

std::vector<std::string> held_back_pieces(std::string_view text) {
  std::vector<std::string> pieces;
  size_t from = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
      pieces.emplace_back(text.substr(from, i + 1 - from));
      from = i + 1;
    }
  }
  if (from < text.size()) pieces.emplace_back(text.substr(from));
  return pieces;
}

asio::awaitable<void> deliver_held_back_answer(bool strict, const TurnEventSend& send, TurnAnswer& answer,
                                               const std::string& final_answer) {
  if (!strict || answer.streamed || final_answer.empty()) co_return;
  for (std::string& piece : held_back_pieces(final_answer)) {
    const ordered event = content_event("token", std::move(piece));
    const bool sent = co_await send(event);
    // A client that went away gets the whole answer in "done" (the delivery check decides).
    if (!sent) co_return;
  }
  answer.streamed = true;
}

asio::awaitable<bool> deliver_reply(const FinishingInputs& in, const FinishingServices& services,
                                    const TurnEventSend& send, const TurnAnswer& answer,
                                    const std::string& final_answer) {
  const bool was_gone = gone(in);
  ordered done = done_event(answer, final_answer, in.model);
  const bool sent = co_await send(done);
  if (sent && !was_gone) co_return true;
  db::Database* db = services.db;
  const int64_t cid = in.conversation_id;
  std::optional<std::string> latest;
  if (db != nullptr && cid >= 1 && !final_answer.empty()) {
    std::function<void()> read = [db, cid, &latest] { latest = latest_stored_user_text(*db, cid); };
    co_await run_off_io(services, std::move(read));
  }
  if (latest && *latest == in.user_text) {
    log::out(fmt::format(
        "[chat] delivery failed but the finished reply is still current - persisting for history (cid={})",
        cid));
    co_return true;
  }
  log::out(
      fmt::format("[chat] final delivery failed and user moved on; skipping stale persist for cid={}", cid));
  co_return false;
}

}  // namespace sivo::chat
