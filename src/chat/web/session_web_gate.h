// The web step of a socket chat turn, in its fixed order: a frustration hint for the prompt;
// whether web research is wanted (the switch, the intent, the pre-think read; never for an
// observed app action) and kept (not when the person's own notes answer a question about their
// past); the weather reading and the clock judge together; the web-need gate, which asks the chat
// lane whether what is already in hand answers the message; a short thought streamed as thinking;
// and then the research run and its context block. Every failure of a read counts as no signal.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "chat/decide/web_search_judge.h"
#include "chat/state/turn_web_step.h"
#include "chat/web/session_research.h"
#include "core/time.h"

namespace sivo::chat::web {

inline constexpr std::string_view kFrustrationHint =
    "The user seems frustrated. Acknowledge their concern directly, apologize briefly if you made an error, and "
    "take immediate corrective action. Do NOT repeat what you already tried. Show that you understand the issue "
    "and fix it NOW.";
inline constexpr std::string_view kAutoEnableNotice = "Auto-enabling web research for this request.\n";

// The hint when the lower-cased message holds one of the frustration phrases.
std::optional<std::string> frustration_hint(std::string_view message);
// Whether the intent record names `label` with a confidence of at least 0.72.
bool intent_matches(const std::optional<nlohmann::json>& intent, std::string_view label);
// The switch or the web_research intent, else the pre-think read; never with an observed action.
bool web_research_wanted(const TurnWebRequest& request);
// What the assistant already has in hand, for the web-need gate.
std::string web_in_hand_description(std::chrono::system_clock::time_point now, std::string_view zone,
                                    bool recalled);

// The reads the web step asks of the node: the recall check, the intent, the weather reading, the
// clock judge, the web-need gate and the short thought on the lanes, and the local facts of the
// message and the device.
class WebGateReads {
 public:
  virtual ~WebGateReads() = default;
  // The recall support check: present when the person's own notes matched the question.
  virtual boost::asio::awaitable<std::optional<nlohmann::json>> check_recall(
      const TurnWebRequest& request) = 0;
  // The intent record of a message, asked only when the switch is off and no record came along.
  virtual boost::asio::awaitable<nlohmann::json> classify_intent(const TurnWebRequest& request) = 0;
  // The weather reading text (which may end in "\nCARD:" and a card), or none.
  virtual boost::asio::awaitable<std::optional<std::string>> weather(const TurnWebRequest& request) = 0;
  // The clock judge's answer text, or none.
  virtual boost::asio::awaitable<std::optional<std::string>> clock_judge(const TurnWebRequest& request) = 0;
  virtual boost::asio::awaitable<WebNeed> judge_web_need(const TurnWebRequest& request,
                                                         std::string in_hand) = 0;
  // The short thought before a search, or none.
  virtual boost::asio::awaitable<std::optional<std::string>> pre_read_thought(const TurnWebRequest& request,
                                                                              nlohmann::json messages) = 0;
  virtual bool mentions_file_path(std::string_view message) = 0;
  // The device's time zone.
  virtual std::string local_zone() = 0;
};

struct SessionWebServices {
  std::shared_ptr<WebGateReads> reads;  // none: the step reads only the message's frustration
  SessionResearchServices research;
  const Clock* clock = &SystemClock::instance();
  // How long the weather reading and the clock judge together may hold the turn; one still
  // running then finishes in the background and the turn goes on without it.
  std::chrono::milliseconds readers_limit{45'000};
};

// The whole step; the result carries what the prompt and the reply need.
boost::asio::awaitable<TurnWebResult> run_session_web_gate(const SessionWebServices& services,
                                                           TurnWebRequest request);

}  // namespace sivo::chat::web
