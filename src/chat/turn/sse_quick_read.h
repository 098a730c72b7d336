// The server-sent-events turn's quick read and late routes. Once the message list fits, the turn
// asks the chat lane one small structured question about the message (what it asks to make,
// whether it asks about this machine, whether it is work on the device, which device ability it
// names), within 1.5 seconds, on the same pinned slot and prompt the reply will use. From the
// readings it may add this machine's live telemetry, run a device action in the client window or
// hand workspace work on; then generation starts.
#pragma once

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

#include "chat/history/device_abilities.h"
#include "chat/state/message_signals.h"
#include "chat/turn/device_routing.h"
#include "chat/turn/off_io.h"
#include "context/token_estimate.h"
#include "core/env.h"
#include "core/time.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::chat {

struct SseTurnRequest;

inline constexpr std::chrono::milliseconds kQuickReadLimit{1500};

// SIVO_CHAT_QUICK_READ_MS: the quick read's time limit, 1500 when unset or not a whole number,
// held to 100..120000.
std::chrono::milliseconds quick_read_limit(const Env& env);

// What the quick read decided; nothing (unknown) where it failed, timed out or did not run.
struct QuickReadings {
  std::optional<MediaKind> media;
  SignalAnswer machine = SignalAnswer::unknown;
  std::optional<WorkKind> work;
  std::optional<DeviceAction> device;
};

// The rules of the read, followed by the abilities sentence when the window declared abilities.
std::string phone_read_rules(const std::optional<std::string>& abilities_sentence);
// The strict object schema "phone_read": six required keys, no others.
const nlohmann::json& phone_read_schema();
// The read's messages: a short classification prompt when a cloud model answers the turn, else the
// fitted list followed by the question.
nlohmann::json quick_read_messages(bool cloud, std::string_view user_text, const context::MessageList& fitted,
                                   std::string_view rules);
// The request body: no thinking, prompt cache on, the conversation's slot pinned.
nlohmann::json quick_read_body(const std::string& model, nlohmann::json messages, int64_t conversation_id,
                               uint32_t slots);
// The readings of the reply's content (itself a JSON object); all unknown when it is not one.
QuickReadings parse_phone_read(std::string_view content);

// "LIVE WORLD-SENSE ..." with the line and what was noticed recently.
std::string live_telemetry_note(std::string_view world_line, const std::vector<std::string>& noticed);
// The internal note of a device action that started.
std::string device_action_note(std::string_view described_call);

// What one quick-read request came to.
struct QuickReadReply {
  bool timed_out = false;
  std::optional<std::string> error;  // the transport's failure
  std::string body;                  // the answer's body otherwise
};

// What the late routes ask beyond the message: the lane's read, the node's settings and state,
// and the hand-offs of what the read found. The node's (node_late_route_services) answer from its
// lanes, database and operator.
class LateRoutes {
 public:
  virtual ~LateRoutes() = default;
  // POSTs the body to the lane's /v1/chat/completions within the limit.
  virtual boost::asio::awaitable<QuickReadReply> post_read(uint16_t port, nlohmann::json body,
                                                           std::chrono::milliseconds limit) = 0;
  virtual boost::asio::awaitable<std::string> fallback_model() = 0;
  // The chat lane's slot count. Blocking.
  virtual uint32_t chat_slots() = 0;
  // The pre-think read's signals when it has finished; none while it runs or when none runs.
  virtual std::optional<MessageSignals> finished_signals() = 0;
  // This device's state as one line; nothing when no state is known. Blocking.
  virtual std::optional<std::string> world_sense() = 0;
  // The texts of the situation memories noticed recently. Blocking.
  virtual std::vector<std::string> situation_memories() = 0;
  // Routes a device action; the description of the dispatched call, or nothing.
  virtual boost::asio::awaitable<std::optional<std::string>> route_device(DeviceAction call,
                                                                          DeviceAbilities abilities,
                                                                          std::string user_text,
                                                                          int64_t cid) = 0;
  // Starts a media job of the kind for the message; the note to add when one started.
  virtual boost::asio::awaitable<std::optional<std::string>> dispatch_media(MediaKind kind,
                                                                            std::string user_text) = 0;
  // Hands workspace work to the operator; the job and the note to add when one started.
  virtual boost::asio::awaitable<std::optional<std::pair<int64_t, std::string>>> dispatch_workspace(
      std::string user_text) = 0;
};

struct LateRouteServices {
  std::shared_ptr<LateRoutes> routes;             // none: nothing is read or routed
  const Clock* clock = &SystemClock::instance();  // times the read and its wait for the engine
  // Where its blocking steps run: the node's blocking pool; none: inline.
  BlockingSteps off_io;
  // How long the read may take.
  std::chrono::milliseconds limit = kQuickReadLimit;
  // The chat lane's slot the read is pinned to in place of the conversation's (a read beside the
  // answer takes the slot the lane lends to decision reads); none: the conversation's.
  std::optional<uint32_t> pinned_slot;
};

// What the routes did, for the turn and its tests.
struct LateRouteOutcome {
  bool read_sent = false;
  QuickReadings readings;
  bool telemetry_added = false;
  bool device_action_started = false;
  std::optional<MediaKind> media_route;
  std::optional<int64_t> operator_job;
};

boost::asio::awaitable<LateRouteOutcome> run_quick_read_and_late_routes(const SseTurnRequest& req,
                                                                        context::MessageList& list,
                                                                        const LateRouteServices& services);

// The node's services: its HTTP client and lane keys, settings, slot plan, device routing through
// the turn's event channel.
LateRouteServices node_late_route_services(server::AppState& state, const SseTurnRequest& req);

}  // namespace sivo::chat
