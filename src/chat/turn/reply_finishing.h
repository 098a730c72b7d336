// The finishing steps of a session chat turn, in their fixed order, once the model call stopped:
// the failure event when nothing answered (the coded explanation of the turn's failure note, or
// "All LLM backends unavailable"), the client that went away (the finished reply is kept only when
// it still answers the conversation's latest question), the answer guard, and at the end the "done"
// event with the check that decides whether a reply whose delivery failed is still saved.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "chat/turn/answer_cards.h"
#include "chat/turn/answer_continuation.h"
#include "chat/turn/local_lane_stream.h"
#include "chat/turn/off_io.h"
#include "chat/turn/reply_tool_calls.h"
#include "chat/turn/turn_answer.h"
#include "core/request_context.h"

namespace sivo::db {
class Database;
}

namespace sivo::chat {

inline constexpr std::string_view kAllBackendsUnavailable = "All LLM backends unavailable";
// How many of the conversation's newest rows the delivery checks read.
inline constexpr int64_t kDeliveryCheckRows = 6;

struct FinishingInputs {
  std::string user_text;
  int64_t conversation_id = 0;
  int64_t user_message_id = 0;  // the turn's stored message, which a stored reply stands after; 0: none
  std::string model;            // the turn's model name, sent in "done"
  std::vector<nlohmann::json> request_messages;
  std::shared_ptr<std::atomic<bool>> client_gone;
  // The tool and search step: it runs for an answer streamed from this chat lane port in a turn
  // that is not strict.
  uint16_t chat_port = 0;
  bool strict = false;
  uint32_t reply_tokens = 0;
  uint32_t reply_reserve = 0;
  bool carries_untrusted_material = false;
  // The quality repair: the session's system prompt, and whether this turn may be rewritten.
  std::string system_prompt;
  bool repair_allowed = true;
  // A cut-off answer is continued when the device's auto_continue switch is on.
  bool auto_continue = true;
  // The turn was routed as work: an unusable answer offers to run it as a task.
  bool work_turn = false;
  // The clock and weather cards the turn's web step prepared.
  PreparedCards cards;
  // The answer was written with live context (the research block, else the weather reading): a
  // year glued to its time word is spaced again.
  bool live_context = false;  // The conversation's standing directives (an ending they ask for is added) and the pre-think
  // read's brief-reply flag (only true shortens), which the reply contracts hold the answer to.
  std::vector<std::string> standing_directives;
  std::optional<bool> brief_reply;
};

// The countable limits a request set on its reply, held on a finished local answer: the corrected
// reply (the correction already shown when the answer was streamed), or none when it stands.
class CountableLimits {
 public:
  virtual ~CountableLimits() = default;
  virtual boost::asio::awaitable<std::optional<std::string>> hold(const std::string& answer, bool streamed) = 0;
};

struct FinishingServices {
  db::Database* db = nullptr;  // none: nothing is read or stored
  // The countable limits of the request, held on a finished local answer; none: the request set no
  // limit.
  CountableLimits* countable = nullptr;
  // The local fallback model's name, the label of an explanation without a failure note.
  std::function<boost::asio::awaitable<std::string>()> fallback_model;
  // What a turn nothing answered says when the device has no chat model; absent: never said.
  std::function<boost::asio::awaitable<std::optional<std::string>>(std::string tried)> missing_model_note;
  // Copies a "done" of the stored answer to the conversation's other views.
  std::function<void(int64_t conversation_id, const std::string& text)> mirror_done;
  // The quality check of a local answer: a reason when it fails; absent: every answer passes.
  std::function<std::optional<std::string>(const std::string& user_text,
                                           const std::vector<nlohmann::json>& request_messages,
                                           const std::string& answer)>
      check_answer_quality;
  // Runs a blocking store call on the node's blocking pool; none: inline.
  BlockingSteps off_io;
  // The tool calls and search passes of a streamed answer.
  ReplyToolServices tools;
  // The non-streamed repair call on the chat lane; none when it failed or gave nothing.
  std::function<boost::asio::awaitable<std::optional<std::string>>(nlohmann::json messages,
                                                                   uint32_t max_tokens)>
      repair;
  // The continuation call of a cut-off answer on the lane that answered; absent: never continued.
  ContinuationCall continue_answer;
  // The retry of an answer that cleans to nothing usable; absent: no retry, the failure is told.
  RetryCall retry_answer;
  // The greedy retry of an answer that was nothing but the node's own texts, asked without the
  // node's notes; absent: no retry, the failure is told.
  RetryCall retry_greedy;
  // Composes a card for a long answer; absent: none is composed.
  AnswerCardWriter write_card;
  const Env* env = &ProcessEnv::instance();
};

enum class FinishStep {
  deliver,  // go on to the usage event and "done"
  ended,    // the turn ended here, nothing (more) to save
};

// Runs the finishing steps; fills `final_answer` when the turn goes on to delivery.
boost::asio::awaitable<FinishStep> finish_reply(const FinishingInputs& in, const FinishingServices& services,
                                                const TurnEventSend& send, TurnAnswer& answer,
                                                std::string& final_answer);

// The pieces a held-back answer is sent in: each ends just after a white-space character, the
// last takes the rest.
std::vector<std::string> held_back_pieces(std::string_view text);

// A strict turn's answer that nothing streamed yet is sent now, checked, as "token" events (one per
// piece); the answer then counts as streamed.
boost::asio::awaitable<void> deliver_held_back_answer(bool strict, const TurnEventSend& send,
                                                      TurnAnswer& answer, const std::string& final_answer);

// The "done" event and the delivery check: true when the reply is to be saved.
boost::asio::awaitable<bool> deliver_reply(const FinishingInputs& in, const FinishingServices& services,
                                           const TurnEventSend& send, const TurnAnswer& answer,
                                           const std::string& final_answer);

// The content of the conversation's latest "user" row among its newest `kDeliveryCheckRows` rows.
std::optional<std::string> latest_stored_user_text(db::Database& db, int64_t conversation_id);

// {"type":"done","content","model","source"}: empty content after a streamed answer.
nlohmann::ordered_json done_event(const TurnAnswer& answer, const std::string& final_answer,
                                  const std::string& model);

}  // namespace sivo::chat
