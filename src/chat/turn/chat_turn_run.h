// ChatTurnRun: one chat turn, whatever carries it, as one road of stages in one order: the
// admission of the message, the answers that need no model (commands, stated facts, work routed
// elsewhere), the recall and context (the prompt built, what joins it, the fit into the answering
// model's window), the start of the answer (its room, the stale check), the provider chain, the
// engine stream of a local answer, and the finish (the reply tidied, shown, accounted, saved).
//
// A transport adapter implements the stages for its client: ChatTurnTransport below, with one
// adapter for server-sent events (sse_turn.h) and one for the WebSocket session
// (session_chat_turn.cpp). What differs between the two lives in the adapters: the framing of the
// events, the keepalives, the client's stop, the socket's reasoning budget and loop cut, and the
// stream's quick read and web take-back, which run beside the answer through the side-reads hook.
// The run decides only the order and where the turn ends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>

namespace sivo::chat {

// Where the provider chain left the turn.
enum class ProviderStep {
  answered,      // a provider answered: the engine is not asked, the finish follows
  not_answered,  // no provider served (or none was named): a local engine answers
  ended,         // the turn ended here with its own events
};

// The answer's part of the road (the start, the provider chain, the engine stream and the finish),
// handed to the transport's side-reads hook.
using ChatAnswerRoad = std::function<boost::asio::awaitable<void>()>;

// The stages of one chat turn as a transport implements them. Each stage sends its own events; a
// stage that ends the turn has sent the turn's closing events before it says so.
class ChatTurnTransport {
 public:
  virtual ~ChatTurnTransport() = default;

  // The message taken in as a turn; false when the turn ended here.
  virtual boost::asio::awaitable<bool> admit() = 0;
  // An answer no model writes; true when the turn ended so.
  virtual boost::asio::awaitable<bool> settle_without_model() = 0;
  // The recall and context: the prompt and what joins it, fitted into the window; false when the
  // turn ended here (a prompt that cannot fit is refused, never sent cut).
  virtual boost::asio::awaitable<bool> build_context() = 0;
  // Runs `answer` to its end, with whatever reads the transport runs beside it.
  virtual boost::asio::awaitable<void> answer_beside_side_reads(ChatAnswerRoad answer) = 0;
  // The reply's room and the last checks before a model is asked; false when the turn ended here.
  virtual boost::asio::awaitable<bool> start_answer() = 0;
  virtual boost::asio::awaitable<ProviderStep> ask_providers() = 0;
  // The local answer streamed from an engine; false when nothing is left to finish (the turn ended
  // with its own events, or no engine answered and the failure was told).
  virtual boost::asio::awaitable<bool> stream_engine() = 0;
  virtual boost::asio::awaitable<void> finish() = 0;
};

class ChatTurnRun {
 public:
  explicit ChatTurnRun(ChatTurnTransport& transport) : transport_(transport) {}

  // The stages in their order, to the end of the turn or the stage that ended it.
  boost::asio::awaitable<void> run();

 private:
  boost::asio::awaitable<void> answer();

  ChatTurnTransport& transport_;
};

}  // namespace sivo::chat
