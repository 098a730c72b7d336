#include "chat/sse/sse_chat_turn.h"

#include <exception>
#include <string>

#include "chat/turn/chat_turn_run.h"
#include "chat/turn/sse_turn.h"
#include "core/log.h"

namespace sivo::chat {

boost::asio::awaitable<void> run_sse_chat_turn(SseTurnRequest request, SseTurnServices services) {
  try {
    SseChatTurn turn(std::move(request), std::move(services));
    ChatTurnRun run(turn);
    co_await run.run();
  } catch (const std::exception& e) {
    log::err(std::string("[SSE] the turn failed: ") + e.what());
  }
}

}  // namespace sivo::chat
