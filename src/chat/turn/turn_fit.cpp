// Admission of a turn: the message list is built (our system text first) and fitted into the
// window of the model that answers; a prompt that cannot fit is refused with its own events.
#include <fmt/format.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "chat/context/context_fit_check.h"
#include "chat/context/history_cap.h"
#include "chat/context/turn_history_cut.h"
#include "chat/reply/directive_injection.h"
#include "chat/state/chat_state.h"
#include "chat/state/conversation_compaction.h"
#include "chat/turn/off_io.h"
#include "chat/turn/sse_turn.h"
#include "chat/turn/turn_notes.h"
#include "chat/turn/turn_prompt.h"
#include "context/context_budget.h"
#include "context/context_fit.h"
#include "context/history_halving.h"
#include "core/log.h"
#include "core/text.h"
#include "core/text_scan.h"
#include "db/stores/chat_turn_rows.h"
#include "lanes/prompt_support.h"
#include "server/app_state.h"

namespace sivo::chat {

namespace asio = boost::asio;
using json = nlohmann::json;

asio::awaitable<std::optional<std::string>> SseChatTurn::read_web_block() {
  if (!svc_.web_lookup) co_return std::nullopt;
  asio::awaitable<std::optional<std::string>> lookup = svc_.web_lookup(req_);
  co_return co_await std::move(lookup);
}

asio::awaitable<std::optional<TurnSystemPrompt>> SseChatTurn::read_system_prompt() {
  if (!svc_.build_system_prompt) co_return std::nullopt;
  asio::awaitable<std::optional<TurnSystemPrompt>> build = svc_.build_system_prompt(req_);
  co_return co_await std::move(build);
}

asio::awaitable<std::optional<RecallCheck>> SseChatTurn::read_recall() {
  if (!svc_.recall_and_check_support) co_return std::nullopt;
  asio::awaitable<RecallCheck> recall = svc_.recall_and_check_support(req_);
  RecallCheck check = co_await std::move(recall);
  co_return check;
}

asio::awaitable<void> SseChatTurn::read_window_ahead() {
  if (!svc_.read_window_ahead) co_return;
  asio::awaitable<void> read = svc_.read_window_ahead(req_);
  co_await std::move(read);
}

Result<std::vector<json>> read_stored_turn_history(db::Database& db, int64_t conversation_id,
                                                   int64_t user_message_id) {
  auto rows = db::load_messages_before(db, conversation_id, user_message_id, kStreamHistoryMessages);
  if (!rows) return std::unexpected(rows.error());
  std::vector<json> history;
  if (!rows->is_array()) return history;
  for (const json& row : *rows) {
    json message = json::object();
    auto content = row.find("content");
    message["content"] = content != row.end() && content->is_string() ? *content : json(nullptr);
    auto role = row.find("role");
    message["role"] = role != row.end() && role->is_string() ? *role : json("user");
    history.push_back(std::move(message));
  }
  return history;
}

// Turns of one conversation are answered one after another: a turn that came while an earlier one
// of its conversation was still running waits until that one has stored its answer, then reads its
// history again, so the model reads each earlier answer after its question.
asio::awaitable<void> SseChatTurn::follow_earlier_turns() {
  if (!req_.behind_earlier_turn || !req_.conversation_place.held()) co_return;
  const auto executor = co_await asio::this_coro::executor;
  const auto stopping = [this] { return app_ && app_->stopping && app_->stopping->is_cancelled(); };
  while (!req_.conversation_place.first() && !stopping()) {
    asio::steady_timer pause(executor, std::chrono::milliseconds(10));
    co_await pause.async_wait(asio::use_awaitable);
  }
  db::Database* db = database();
  if (db == nullptr || !req_.user_message_stored || req_.user_message_id < 1) co_return;
  const int64_t cid = req_.conversation_id;
  const int64_t user_message = req_.user_message_id;
  std::function<Result<std::vector<json>>()> read = [db, cid, user_message] {
    return read_stored_turn_history(*db, cid, user_message);
  };
  Result<std::vector<json>> history = co_await off_io(app_, std::move(read));
  if (history && !history->empty()) req_.history = std::move(*history);
}

asio::awaitable<bool> SseChatTurn::prepare() {
  co_await follow_earlier_turns();
  // Facts the message states are stored first: the system prompt and the recall below read them.
  if (svc_.learn_user_facts && !text::is_blank(req_.user_text)) {
    asio::awaitable<void> learn = svc_.learn_user_facts(req_);
    co_await std::move(learn);
  }
  co_await build_message_list();
  co_await plan_window();
  const bool fits = co_await fit_message_list();
  co_return fits;
}

// The message list: the client's history, our system prompt first, and the recall and
// exact-output notes. The web step runs beside the answer instead (sse_turn.cpp).
asio::awaitable<void> SseChatTurn::build_message_list() {
  list_ = req_.history;
  // The system prompt, the recall and the engine's window reading need nothing of one another:
  // they run side by side, and their results go into the list below in the turn's own order.
  using namespace asio::experimental::awaitable_operators;
  asio::awaitable<std::optional<TurnSystemPrompt>> system = read_system_prompt();
  asio::awaitable<std::optional<RecallCheck>> recall = read_recall();
  asio::awaitable<void> window_ahead = read_window_ahead();
  auto reads = std::move(window_ahead) && std::move(system) && std::move(recall);
  std::tuple<std::optional<TurnSystemPrompt>, std::optional<RecallCheck>> read = co_await std::move(reads);
  // Our own system prompt always leads; a system message the client sent stays after it, so a
  // client can add to the safety text but never replace it.
  if (const std::optional<TurnSystemPrompt>& prompt = std::get<0>(read)) {
    log::out(fmt::format("[SSE] system block compact={} len={}", prompt->compact, prompt->block.size()));
    list_.insert(list_.begin(), role_message("system", prompt->block));
  }
  // A run without a node counts its injections on its own.
  std::atomic<uint64_t> unowned_injected{0};
  std::atomic<uint64_t>& injected = app_ ? chat_state(*app_).caches.injected_chars : unowned_injected;
  if (const std::optional<RecallCheck>& check = std::get<1>(read))
    list_ = add_recall_directives(list_, *check, injected);
  if (std::optional<std::string> worked = worked_arithmetic_note(req_.user_text))
    list_ = inject_into_last_user_message(list_, *worked, injected);
  list_ = add_exact_output_directive(list_, injected);
  list_ = shape_turn_messages(list_);
}

// The prompt estimate and the window of the model that answers, with the reply's reserve.
asio::awaitable<void> SseChatTurn::plan_window() {
  uint32_t estimate = 0;
  for (const json& m : list_)
    estimate += context::estimate_text_tokens(req_.model_spec, context::message_content_text(m));
  if (svc_.resolve_window) window_ = co_await svc_.resolve_window(req_, estimate);
  reserve_ = turn_reply_room(window_.context_window, 0).reserve;
}

// The list fitted into the window (replayed compaction markers, the history cap, the fitter); a
// prompt that cannot fit is refused with its events. False after the refusal.
asio::awaitable<bool> SseChatTurn::fit_message_list() {
  const uint32_t window = window_.context_window;
  const bool keeps_record = app_ && req_.conversation_id >= 1;
  ContextCheckpoint checkpoint;
  if (keeps_record) {
    asio::awaitable<ContextCheckpoint> loading = load_conversation_compaction(*app_, req_.conversation_id);
    checkpoint = co_await std::move(loading);
  }
  const size_t before = list_.size();
  const bool replayed = context::replay_compaction_markers(list_, checkpoint.markers).applied;
  uint32_t block_tokens = 0;
  for (const json& m : list_)
    if (context::message_role_text(m) == "system")
      block_tokens += context::estimate_message_tokens(req_.model_spec, m);
  const auto minus = [](uint32_t a, uint32_t b) { return a > b ? a - b : 0u; };
  const uint32_t cap = minus(minus(window, block_tokens), reserve_);
  const uint32_t low_water = cap / 2;
  size_t cap_dropped = 0;
  if (lanes::non_system_message_tokens(req_.model_spec, list_) > cap)
    cap_dropped =
        context::trim_history_to_budget(req_.model_spec, list_, block_tokens + low_water, &checkpoint);
  context::ContextBudget budget = context::new_context_budget(window);
  bool fitter_dropped = false;
  if (auto changed = fit_context_changed(req_.model_spec, list_, budget, checkpoint))
    fitter_dropped = *changed;
  const context::MeasuredBlockCache* measured = app_ ? &app_->context_caches.measured_blocks : nullptr;
  const uint32_t limit = context::content_token_budget(req_.model_spec, list_, budget, measured);
  prompt_tokens_ = context::estimate_prompt_tokens(req_.model_spec, list_, measured);
  const bool fits = limit >= prompt_tokens_;
  if (keeps_record) {
    asio::awaitable<void> saving =
        save_conversation_compaction(*app_, req_.conversation_id, std::move(checkpoint));
    co_await std::move(saving);
  }
  if (replayed || cap_dropped > 0 || fitter_dropped) {
    list_ = shape_turn_messages(list_);
    log::out(
        fmt::format("[SSEFit] cid={} window={} block_tokens={} cap={} low_water={} cap_dropped_turns={} "
                    "fitter_dropped={} "
                    "replayed={} -> {} -> {} msgs, prompt_tokens={} limit={}",
                    req_.conversation_id, window, block_tokens, cap, low_water, cap_dropped, fitter_dropped,
                    replayed, before, list_.size(), prompt_tokens_, limit));
  }
  prompt_tokens_ = context::estimate_prompt_tokens(req_.model_spec, list_);
  if (fits) co_return true;

  log::out(
      fmt::format("[ContextFit] cannot fit: refusing the turn rather than sending it cut (sse) - "
                  "prompt_tokens={} limit={} "
                  "window={} block_tokens={} messages={}",
                  prompt_tokens_, limit, window, block_tokens, list_.size()));
  const std::string refusal = unfit_request_refusal(limit, prompt_tokens_);
  co_await send_event("done", refusal);
  co_await send_done_marker();
  co_return false;
}

}  // namespace sivo::chat
