// The order of a chat turn's stages, the same for every transport.
#include "chat/turn/chat_turn_run.h"

namespace sivo::chat {

namespace asio = boost::asio;

// Awaited results are named before they are tested: g++ 12 miscompiles a co_await inside a
// condition of these coroutines.
asio::awaitable<void> ChatTurnRun::run() {
  const bool admitted = co_await transport_.admit();
  if (!admitted) co_return;
  const bool settled = co_await transport_.settle_without_model();
  if (settled) co_return;
  const bool ready = co_await transport_.build_context();
  if (!ready) co_return;
  ChatAnswerRoad road = [this]() { return answer(); };
  co_await transport_.answer_beside_side_reads(std::move(road));
}

asio::awaitable<void> ChatTurnRun::answer() {
  const bool started = co_await transport_.start_answer();
  if (!started) co_return;
  const ProviderStep provided = co_await transport_.ask_providers();
  if (provided == ProviderStep::ended) co_return;
  if (provided == ProviderStep::not_answered) {
    const bool streamed = co_await transport_.stream_engine();
    if (!streamed) co_return;
  }
  co_await transport_.finish();
}

}  // namespace sivo::chat
