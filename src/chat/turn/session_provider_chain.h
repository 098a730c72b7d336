// Remote providers answering a socket turn before the local lane: the cloud-first chain (the main
// assistant agent set to a provider model while the turn names none) and the provider chain (the
// turn names provider/model). Each candidate of the chain is asked in order; a streamed one that
// sends nothing but keep-alive bytes is stood down at the first-content limit; failures go to the
// turn's failure note. When every cloud model failed, the turn visibly falls back to a local model.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chat/turn/local_lane_stream.h"
#include "chat/turn/off_io.h"
#include "chat/turn/turn_answer.h"
#include "core/env.h"
#include "core/time.h"
#include "providers/call_runner.h"
#include "providers/model_provider.h"
#include "providers/provider_fallbacks.h"

namespace sivo::chat {

inline constexpr std::string_view kDefaultFallbackLocalModel = "qwen3.5:0.8b";

enum class ProviderChainKind { cloud_first, provider };

// The cloud-first reference of the main agent's online model (`sivo_online_model`): none for an
// empty value, "none", "local", "off" or "disabled"; a value with a slash as it is;
// "provider:model" as provider/model; anything else none (logged).
std::optional<std::string> cloud_first_reference(std::string_view agent_model);

// SIVO_INTERACTIVE_FIRST_CONTENT_SECS (default 240, below 5 counts as 240), no more than the
// turn's remaining time.
std::chrono::seconds first_content_limit(const Env& env, std::chrono::seconds remaining);

// Google and Ollama answer whole; the others stream an interactive turn.
bool provider_streams(std::string_view provider_type, bool interactive);

// The visible fall-back's status text for what is recorded of the failed model.
std::string visible_fallback_text(std::string_view from, std::string_view to,
                                  std::optional<providers::CooldownReason> recorded);

// The account's providers as a chain reads and calls them.
class ProviderChainSource {
 public:
  virtual ~ProviderChainSource() = default;
  // The account's enabled providers and its fallback map. Blocking.
  virtual std::pair<std::vector<providers::ModelProvider>, providers::ProviderFallbackMap> load() const = 0;
  // One provider request (at most 3 attempts). Blocking.
  virtual providers::ProviderCallResult call(const providers::ModelProvider& provider,
                                             const std::string& model, const nlohmann::json& messages,
                                             bool stream) const = 0;
  // Clears a provider's recorded cool-down after it served a turn.
  virtual void clear_recorded_state(const std::string& provider_id) const = 0;
  // What is recorded of a provider now (out of credit, limit used up), for the fall-back's words.
  virtual std::optional<providers::CooldownReason> recorded_state(const std::string& provider_id) const = 0;
};

struct ProviderChainServices {
  // None: no provider is asked.
  std::shared_ptr<const ProviderChainSource> providers;
  // Runs a blocking step on the node's blocking pool; none: inline.
  BlockingSteps off_io;
  // Told of a candidate's call that failed before any answer (out of credit among them).
  std::function<void(const providers::ModelProvider& provider, const providers::ProviderCallError& error)>
      call_failed;
  const Env* env = &ProcessEnv::instance();
  const Clock* clock = &SystemClock::instance();  // times the first text and the first-content limit
};

struct ProviderChainRequest {
  ProviderChainKind kind = ProviderChainKind::provider;
  std::string reference;  // provider/model
  nlohmann::json messages = nlohmann::json::array();
  bool interactive = true;
  std::chrono::seconds first_content_limit{240};
  std::chrono::steady_clock::time_point turn_start{};  // on the services' clock
  // The prompt progress a streamed answer reports before its text goes out as "response_status"
  // events ("Reading… n%").
  bool prompt_progress = false;
  // Asked before each candidate is called; false ends the chain there (the candidate's engine did
  // not come up, and the turn has said so). Absent: every candidate is asked.
  std::function<boost::asio::awaitable<bool>(const std::string& provider_id)> before_candidate;
};

// Who served the turn, when a chain did.
struct ServedBy {
  std::string provider_id;
  std::string provider_type;
  std::string model;
  bool local_engine = false;  // the provider is one of the local engine kinds
};

// Runs the chain; fills `answer` (text, answered, source, response model, failure note) and
// returns who served it, or none when every candidate failed.
boost::asio::awaitable<std::optional<ServedBy>> run_provider_chain(const ProviderChainRequest& request,
                                                                   const ProviderChainServices& services,
                                                                   const TurnEventSend& send,
                                                                   TurnAnswer& answer);

}  // namespace sivo::chat
