// The pre-think read of a chat message: one structured read by a small local model of what the
// message means (MessageSignals), under an adaptive time limit, retried without the grammar, and
// when both fail two narrowed reads on the chat lane that recover only the fields the first answer
// token depends on. Whatever no read delivers keeps its default.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/decide/bounded_read.h"
#include "chat/decide/local_tagger.h"
#include "chat/state/message_signals.h"
#include "core/env.h"
#include "core/result.h"
#include "core/time.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::chat {

std::string_view prethink_prompt();
std::string_view critical_read_prompt();
std::string_view premise_prompt();

// The schema of the full read: 27 keys, in the order the grammar writes them.
const nlohmann::json& message_signals_schema();
// The schema of the critical read.
const nlohmann::json& critical_read_schema();

// A full-read reply read against the person's message (the name and the counted targets must occur
// in it).
MessageSignals parse_message_signals(std::string_view reply, std::string_view message);

// The user text of the full read: the previous assistant message (600 characters), the message
// (1800 characters, with a note of how much was cut) and the abilities block.
std::string prethink_user_text(std::string_view message, const std::optional<std::string>& previous,
                               std::string_view abilities);

// The limit after a successful full read costing `cost_ms`: up at once, down by a quarter.
uint32_t update_prethink_limit(uint32_t limit_ms, int64_t cost_ms);

// The lanes the read starts and asks beside its semantic read: the decision lane, the local
// tagger and the chat lane's narrowed reads.
class PrethinkLanes {
 public:
  virtual ~PrethinkLanes() = default;
  // Starts the decision lane in the background (once per process).
  virtual void start_decision_lane() = 0;
  // Starts it again in the background when it was lost and its hold passed (the node's
  // claim_lost_decision_lane decides).
  virtual void restart_lost_decision_lane() = 0;
  // The local tagger's labels for the text; none when it did not answer.
  virtual boost::asio::awaitable<std::optional<LocalTurnTags>> tagger(std::string text) = 0;
  // The narrowed reads: the chat lane's slot count, its busy check and one strict request to it.
  virtual uint32_t chat_slot_count() = 0;
  virtual boost::asio::awaitable<std::optional<std::string>> busy_check() = 0;
  virtual boost::asio::awaitable<Result<std::string>> ask_chat_lane(nlohmann::json body,
                                                                    std::chrono::milliseconds limit) = 0;
};

struct PrethinkServices {
  SemanticReader read;
  const Clock* clock = &SystemClock::instance();
  const Env* env = &ProcessEnv::instance();
  uint16_t chat_port = 0;
  PrethinkCounters* counters = nullptr;
  // None: no lane is started, tagged or asked beside the semantic read.
  std::shared_ptr<PrethinkLanes> lanes;
  int32_t decision_slot = -1;
};

boost::asio::awaitable<MessageSignals> run_prethink_read(const PrethinkServices& services,
                                                         MessageSignalsRequest request);

// The node's services, which start the decision lane on `executor` (blocking: the slot plan).
PrethinkServices prethink_services(server::AppState& state, const boost::asio::any_io_executor& executor);
// The read as the node runs it; installed as the turns' pre-think reader.
boost::asio::awaitable<MessageSignals> run_node_prethink_read(server::AppState& state,
                                                              MessageSignalsRequest request);
void install_prethink_read(server::AppState& state);

}  // namespace sivo::chat
