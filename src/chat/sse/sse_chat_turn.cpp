#include "chat/sse/sse_chat_turn.h"

#include <exception>
#include <memory>
#include <string>

#include "chat/turn/chat_turn_run.h"
#include "chat/turn/sse_turn.h"
#include "core/log.h"

namespace sivo::chat {

namespace {

// Holds the end marker back until the turn has sent everything else. A stage sends "[DONE]" when
// the model's text ends, but corrections, the held-back tail, the answer card, the usage and the
// closing notices come after that; a client that stops reading at the marker (as most stream
// readers do) would miss them. The marker goes out once, last, and only when a stage asked for it.
struct HeldEndMarker {
  SseEventSender out;
  bool asked = false;
};

SseEventSender holding_end_marker(const std::shared_ptr<HeldEndMarker>& held) {
  return [held](std::string data) -> boost::asio::awaitable<bool> {
    if (data == kSseDoneEvent) {
      held->asked = true;
      co_return true;
    }
    // Nothing follows the marker: a send after the turn's end (a late step still holding the
    // sender) is dropped.
    if (!held->out) co_return false;
    const bool sent = co_await held->out(std::move(data));
    co_return sent;
  };
}

}  // namespace

boost::asio::awaitable<void> run_sse_chat_turn(SseTurnRequest request, SseTurnServices services) {
  auto held = std::make_shared<HeldEndMarker>();
  if (request.events) {
    held->out = std::move(request.events);
    request.events = holding_end_marker(held);
  }
  try {
    SseChatTurn turn(std::move(request), std::move(services));
    ChatTurnRun run(turn);
    co_await run.run();
  } catch (const std::exception& e) {
    log::err(std::string("[SSE] the turn failed: ") + e.what());
  }
  if (held->asked && held->out) {
    std::string marker(kSseDoneEvent);
    (void)co_await held->out(std::move(marker));
  }
  // The stream ends once the last sender is dropped; a late step's copy sends nothing more.
  held->out = nullptr;
}

}  // namespace sivo::chat
