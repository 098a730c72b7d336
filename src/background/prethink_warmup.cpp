#include "background/prethink_warmup.h"

#include <fmt/format.h>

#include "chat/decide/node_semantic_read.h"
#include "chat/decide/prethink_read.h"
#include "chat/state/chat_state.h"
#include "core/finish_within.h"
#include "core/log.h"
#include "lanes/lane_runtime_state.h"
#include "server/app_state.h"

namespace sivo::background {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

constexpr uint32_t kWarmupMaxTokens = 320;

WarmupRead node_warmup_read(std::shared_ptr<server::AppState> state) {
  return [state](json messages) -> asio::awaitable<chat::SemanticReadOutcome> {
    chat::SemanticReadRequest request{
        .messages = std::move(messages), .schema = std::nullopt, .max_tokens = kWarmupMaxTokens,
        .chat_port = state->lanes->ports.main};
    auto read = chat::run_node_semantic_read(*state, std::move(request));
    chat::SemanticReadOutcome outcome = co_await std::move(read);
    co_return outcome;
  };
}

std::atomic<uint32_t>& node_budget(server::AppState& state) { return chat::chat_state(state).prethink.limit_ms; }

}  // namespace

json semantic_preflight_warmup_messages() {
  return json::array(
      {{{"role", "system"},
        {"content",
         "You are Sivo' multilingual semantic preflight. Classify the whole user request by intended action, not by "
         "keywords. Choose chat for any question, audit, hypothetical, comparison, explanation, or request to "
         "discuss before doing something. Return the JSON object only."}},
       {{"role", "user"}, {"content", "Text: hello\nSurface: chat"}}});
}

asio::awaitable<WarmupResult> warm_prethink_budget(const WarmupRead& read, const Clock& clock,
                                                   std::atomic<uint32_t>& budget_ms) {
  const auto started = clock.steady_now();
  auto reading = read(semantic_preflight_warmup_messages());
  chat::SemanticReadOutcome outcome = co_await std::move(reading);
  WarmupResult result;
  if (!outcome.answered) {
    result.error = outcome.text.empty() ? std::string("no lane answered") : outcome.text;
    result.budget_ms = budget_ms.load();
    co_return result;
  }
  // Whole milliseconds; the reply itself is of no interest.
  result.answered = true;
  result.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now() - started).count();
  result.budget_ms = chat::update_prethink_limit(budget_ms.load(), result.elapsed_ms);
  budget_ms.store(result.budget_ms);
  co_return result;
}

asio::awaitable<void> warm_prethink_lane_before_serving(std::shared_ptr<server::AppState> state) {
  const WarmupRead read = node_warmup_read(state);
  auto warming = warm_prethink_budget(read, SystemClock::instance(), node_budget(*state));
  const WarmupResult result = co_await std::move(warming);
  if (result.answered) {
    log::out(fmt::format("[Sivo] sivo-prethink lane warmed before serving ({}ms); pre-think budget primed to {}ms",
                         result.elapsed_ms, result.budget_ms));
    co_return;
  }
  log::err("[Sivo] sivo-prethink warmup before serving deferred: " + result.error);
  const auto start = state->start_task.snapshot();
  if (start) start(semantic_intent_warmup_task());
}

asio::awaitable<void> run_semantic_intent_warmup(const WarmupRead& read, server::TaskScope& scope,
                                                 std::atomic<uint32_t>& budget_ms) {
  for (int attempt = 1; attempt <= kSemanticWarmupAttempts; ++attempt) {
    auto pause = scope.sleep(kSemanticWarmupPause);
    if (!co_await std::move(pause)) co_return;
    // The read races the task's stop: a lane that hangs must not hold the node's shutdown. The read
    // is handed its own copy of the reader, since it may still be ending after this task has gone.
    std::function<asio::awaitable<WarmupResult>()> warm = [read, &clock = scope.clock(), &budget_ms] {
      return warm_prethink_budget(read, clock, budget_ms);
    };
    std::function<asio::awaitable<void>()> stop = [&scope] { return scope.until_cancelled(); };
    auto warming = finish_before<WarmupResult>(std::move(warm), std::move(stop), LateWork::cancel);
    const std::optional<WarmupResult> finished = co_await std::move(warming);
    if (!finished) co_return;
    const WarmupResult& result = *finished;
    if (result.answered) {
      log::out(fmt::format("[Sivo] sivo-prethink lane warmed; pre-think budget primed to {}ms", result.budget_ms));
      co_return;
    }
    if (attempt < kSemanticWarmupAttempts)
      log::err(fmt::format("[Sivo] Semantic intent warmup attempt {} deferred: {}", attempt, result.error));
    else
      log::err("[Sivo] Semantic intent warmup skipped: " + result.error);
  }
}

server::BackgroundTask semantic_intent_warmup_task() {
  server::BackgroundTask task;
  task.name = "run_semantic_intent_warmup";
  task.body = [](std::shared_ptr<server::AppState> state, server::TaskScope& scope) -> asio::awaitable<void> {
    const WarmupRead read = node_warmup_read(state);
    auto run = run_semantic_intent_warmup(read, scope, node_budget(*state));
    co_await std::move(run);
  };
  return task;
}

}  // namespace sivo::background
