#include "chat/sse/sse_chat_turn.h"

#include <exception>
#include <string>

#include "chat/turn/chat_turn_run.h"
#include "core/log.h"

namespace sivo::chat {

boost::asio::awaitable<void> run_sse_chat_turn(SseTurnRequest request, SseTurnServices services) {
  try {
    ChatTurnRun turn(std::move(request), std::move(services));
    co_await turn.run();
  } catch (const std::exception& e) {
    log::err(std::string("[SSE] the turn failed: ") + e.what());
  }
}

}  // namespace sivo::chat
