#include "background/commitment_reader.h"

#include <fmt/format.h>

#include "chat/decide/decision_call.h"
#include "chat/decide/node_semantic_read.h"
#include "core/json.h"
#include "core/json_member.h"
#include "core/log.h"
#include "core/text.h"
#include "db/stores/commitments.h"
#include "db/stores/resume_candidates.h"
#include "lanes/lane_runtime_state.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::background {
namespace {

using nlohmann::json;

// The trimmed reply as a JSON object, else the part from its first "{" to its last "}".
std::optional<json> reply_object(const std::string& reply) {
  const std::string trimmed(text::trim(reply));
  if (auto whole = parse_json(trimmed); whole && whole->is_object()) return *whole;
  const size_t open = trimmed.find('{');
  const size_t close = trimmed.rfind('}');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  if (auto part = parse_json(trimmed.substr(open, close - open + 1)); part && part->is_object()) return *part;
  return std::nullopt;
}

}  // namespace

std::chrono::milliseconds commitment_read_period(const Env& env) {
  return std::chrono::milliseconds(
      env::clamped_int(env, "SIVO_COMMITMENT_READ_PERIOD_MS", 90000, 50, 3600000));
}

std::string commitment_read_prompt() {
  return "You read one message an assistant just sent to a person, and answer two questions about it.\n"
         "FIRST: did the assistant state that it will do something LATER - after this message - that it has "
         "not done "
         "yet? Say yes only for work the assistant took on itself and still owes. Say no when the message "
         "merely "
         "describes, offers, suggests, asks a question, or reports something it already finished. When yes, "
         "put the "
         "outstanding thing in `what` as one short sentence, in the same language the message was written "
         "in, and put "
         "any time the assistant named in `when`, copied from the message, or an empty string when it named "
         "none.\n"
         "SECOND: does the message leave a piece of work part-done - something begun and not carried to the "
         "end? When "
         "yes, put what the work is for in `goal`, the last step the message says was actually completed in "
         "`last_step`, and what is still to do in `remaining`, all in the language the message was written "
         "in. When "
         "the work is finished, or there was no work, say no.\n"
         "Return the JSON object and nothing else.";
}

json commitment_read_schema() {
  const json text_or_null = {{"type", json::array({"string", "null"})}};
  return json{
      {"type", "object"},
      {"additionalProperties", false},
      {"required", json::array({"promised", "what", "when", "unfinished", "goal", "last_step", "remaining"})},
      {"properties",
       {{"promised", {{"type", "boolean"}}},
        {"unfinished", {{"type", "boolean"}}},
        {"what", text_or_null},
        {"when", text_or_null},
        {"goal", text_or_null},
        {"last_step", text_or_null},
        {"remaining", text_or_null}}}};
}

boost::asio::awaitable<ReadCounts> read_queued_messages(std::shared_ptr<db::Database> db,
                                                        std::shared_ptr<server::AppState> state,
                                                        const ContinuityRead& read) {
  ReadCounts counts;
  auto select = [db] { return db::next_queued_reads(*db, 3); };
  auto selecting = server::run_blocking_work(*state, select);
  const std::vector<db::QueuedRead> queued = co_await std::move(selecting);
  for (const auto& item : queued) {
    const std::string content(text::trim(item.content));
    if (content.empty()) {
      auto drop = [db, id = item.message_id] {
        db::finish_queued_read(*db, id);
        return true;
      };
      auto dropping = server::run_blocking_work(*state, drop);
      co_await std::move(dropping);
      ++counts.handled;
      continue;
    }
    const json messages =
        json::array({json{{"role", "system"}, {"content", commitment_read_prompt()}},
                     json{{"role", "user"},
                          {"content", "The assistant wrote:\n" + text::utf8_prefix_chars(content, 2000)}}});
    auto asking = read(messages, commitment_read_schema());
    const std::optional<std::string> reply = co_await std::move(asking);
    // No lane answered: this read and the ones after it wait for a later pass.
    if (!reply) break;
    auto record = [db, item, content, answer = reply_object(*reply)] {
      ReadCounts c;
      c.handled = 1;
      db::finish_queued_read(*db, item.message_id);
      if (!answer) return c;
      // A promise belongs to the account whose conversation holds the message.
      const int64_t account = db::conversation_account(*db, item.conversation_id);
      const std::string what = trimmed_text_member(*answer, "what");
      if (answer->value("promised", json()) == json(true) && !what.empty()) {
        const db::Promise promise{.account = account,
                                  .conversation_id = item.conversation_id,
                                  .promise = what,
                                  .owed_to = db::pinned_user_name(*db, account),
                                  .due = trimmed_text_member(*answer, "when"),
                                  .evidence = text::utf8_prefix_chars(content, 400)};
        if (auto id = db::record_promise(*db, promise))
          ++c.promises;
        else
          log::err(fmt::format("[Continuity] could not record a promise from message {}: {}", item.message_id,
                               id.error().message));
      }
      const auto unfinished = answer->find("unfinished");
      if (unfinished != answer->end() && unfinished->is_boolean()) {
        const std::string goal = trimmed_text_member(*answer, "goal");
        if (unfinished->get<bool>() && !goal.empty()) {
          const db::WorkNote note{.account = account,
                                  .conversation_id = item.conversation_id,
                                  .goal = goal,
                                  .last_step = trimmed_text_member(*answer, "last_step"),
                                  .remaining = trimmed_text_member(*answer, "remaining")};
          if (auto saved = db::record_work_note(*db, note))
            ++c.notes;
          else
            log::err(fmt::format("[Continuity] could not record where the work stood in conversation {}: {}",
                                 item.conversation_id, saved.error().message));
        } else {
          db::settle_newest_work_note(*db, item.conversation_id);
        }
      }
      return c;
    };
    auto recording = server::run_blocking_work(*state, record);
    const ReadCounts one = co_await std::move(recording);
    counts.promises += one.promises;
    counts.notes += one.notes;
    counts.handled += one.handled;
  }
  if (counts.promises > 0 || counts.notes > 0)
    log::out(
        fmt::format("[Continuity] recorded {} promise(s) and {} where-I-was note(s) while the app was idle",
                    counts.promises, counts.notes));
  co_return counts;
}

boost::asio::awaitable<void> run_commitment_reader(std::shared_ptr<server::AppState> state,
                                                   server::TaskScope& scope) {
  if (!state->database) co_return;
  // Each read goes to the decision lanes within 20 s: the main lane when decisions may share it,
  // else its sibling decision lane.
  const ContinuityRead read = [state](json messages,
                                      json schema) -> boost::asio::awaitable<std::optional<std::string>> {
    auto gather = [state] { return chat::node_decision_lanes(*state); };
    auto gathering = server::run_blocking_work(*state, gather);
    const chat::DecisionLanes lanes = co_await std::move(gathering);
    chat::DecisionRequest request{.time_limit_secs = 20,
                                  .messages = std::move(messages),
                                  .schema = std::move(schema),
                                  .max_tokens = 220,
                                  .port = state->lanes->ports.main};
    auto asking = chat::ask_decision_lanes(lanes, std::move(request));
    const Result<std::string> reply = co_await std::move(asking);
    if (!reply || text::trim(*reply).empty()) co_return std::nullopt;
    co_return *reply;
  };
  int64_t last_seen = -1;
  uint32_t quiet = 0;
  while (!scope.cancelled()) {
    if (!co_await scope.sleep(commitment_read_period(*state->auth.env))) co_return;
    auto newest = [state] { return db::max_message_id(*state->database); };
    auto reading = server::run_blocking_work(*state, newest);
    const int64_t now_max = co_await std::move(reading);
    if (now_max != last_seen) {
      last_seen = now_max;
      quiet = 0;
      continue;
    }
    if (quiet < UINT32_MAX) ++quiet;
    if (quiet < 2) continue;
    auto pass = read_queued_messages(state->database, state, read);
    co_await std::move(pass);
  }
}

}  // namespace sivo::background
