#include "chat/turn/turn_web_step.h"

#include <fmt/format.h>

#include <chrono>

#include "chat/decide/decision_call.h"
#include "chat/decide/node_semantic_read.h"
#include "chat/decide/web_search_judge.h"
#include "chat/web/web_lookup_block.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::chat {

namespace {
constexpr size_t kMinWebJudgeChars = 9;
constexpr std::string_view kAnswerCanDrawOn =
    "today's date and time, your own general knowledge, and this conversation so far";
}  // namespace

boost::asio::awaitable<std::optional<std::string>> sse_turn_web_lookup(server::AppState& state, std::string user_text,
                                                                       uint16_t lane_port) {
  const std::string message(text::trim(user_text));
  if (text::char_count(message) < kMinWebJudgeChars) co_return std::nullopt;
  server::AppState* app = &state;
  auto gather = [app] { return node_decision_lanes(*app); };
  const DecisionLanes lanes = co_await server::run_blocking_work(state, gather);
  const WebNeed need = co_await judge_web_search_need(lanes, message, kAnswerCanDrawOn, lane_port);
  if (need == WebNeed::undecided) {
    log::out("[SSE] web judge unavailable - answering without a search");
    co_return std::nullopt;
  }
  if (need != WebNeed::search) co_return std::nullopt;
  const Clock& clock = *state.auth.clock;
  const auto started = clock.steady_now();
  std::string query = message;
  std::string block = co_await web::build_web_lookup_block(state, std::move(query));
  if (text::trim(block).empty()) co_return std::nullopt;
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now() - started).count();
  log::out(fmt::format("[SSE] pre-search ran in {}ms, injected {} chars", ms, text::char_count(block)));
  co_return block;
}

}  // namespace sivo::chat
