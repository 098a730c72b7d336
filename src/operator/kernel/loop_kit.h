// The operator loops' shared kit: the model call with its bounded retry of transient errors and
// its wait while a chat reply holds the model, the run-finished record and its storage with the
// run's session, and the small summaries of a call's arguments that trace records carry.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/result.h"
#include "core/time.h"

namespace sivo::operator_::kernel {

inline constexpr std::string_view kPausedForReply = "model call paused for an interactive reply";

// Whether a model-call error is worth another attempt (a 400 never is; parse failures, template
// channel markers, 5xx, transport errors, time-outs and dropped connections are).
bool is_transient_model_error(std::string_view error);

// What the retry reaches: the model call, the run's cancel, the chat reply a paused call waits for
// and the panel. The plain answers: never cancelled, no reply pending, the panel not told.
class RetryServices {
 public:
  virtual ~RetryServices() = default;
  virtual boost::asio::awaitable<Result<nlohmann::json>> call(const nlohmann::json& body) = 0;
  virtual bool cancelled();
  virtual bool interactive_reply_pending();
  virtual void emit(nlohmann::json event);
  // The backoff after the first attempt (the second waits 2.5 times as long), the poll of a
  // pause and its longest wait.
  std::chrono::milliseconds backoff{600};
  std::chrono::milliseconds pause_poll{300};
  std::chrono::seconds longest_pause{600};
  const Clock* clock = &SystemClock::instance();  // the pause's wait is timed on it
};

// The backoff of SIVO_OPERATOR_MODEL_RETRY_BACKOFF_MS (600 ms by default).
std::chrono::milliseconds model_retry_backoff(const Env& env);

// One model request with at most three attempts: transient errors are retried with a notice,
// a call paused for a chat reply waits for it (up to ten minutes), and a cancel ends the call
// with "build cancelled by the user".
boost::asio::awaitable<Result<nlohmann::json>> call_model_with_retry(RetryServices& services,
                                                                     const nlohmann::json& body);

// The white-space-collapsed text cut in the middle to `limit` bytes.
std::string collapse_whitespace_preview(std::string_view text, size_t limit);
// A copy with the top-level "api_key" shown as "****".
nlohmann::json mask_api_key_field(nlohmann::json value);
// A small summary of a call's arguments for trace records and tool_call events.
nlohmann::json summarize_tool_args(std::string_view tool, const nlohmann::json& input);
// The warnings listed after "; warnings:" in a verdict text.
std::vector<std::string> split_verdict_warnings(std::string_view verdict);

}  // namespace sivo::operator_::kernel
