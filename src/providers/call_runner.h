// The provider call runner: one chat request to one configured provider within the turn's
// attempt and time allowances and the process-wide outbound limit, with retries of what is worth
// retrying, refusal of out-of-credit and rate-limited providers (the caller falls back instead)
// and the cool-down map that remembers them. A successful body is never read here.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/env.h"
#include "core/http_client.h"
#include "core/permit_pool.h"
#include "core/request_context.h"
#include "core/time.h"
#include "lanes/engine_turn_gate.h"
#include "lanes/lane_ports.h"
#include "providers/call_scope.h"
#include "providers/model_provider.h"
#include "providers/provider_key_vault.h"

namespace sivo::providers {

using std::chrono::milliseconds;

// Shared by every provider call of one turn; copies share the attempt counter.
struct ProviderCallBudget {
  struct Deadline {
    std::chrono::steady_clock::time_point start;
    Clock::Duration allowance;
  };
  std::shared_ptr<std::atomic<uint8_t>> attempts_used = std::make_shared<std::atomic<uint8_t>>(0);
  uint8_t max_attempts = 3;
  std::optional<Deadline> deadline;
  Clock::Duration retry_margin = milliseconds(1500);
  Clock::Duration first_content_allowance = std::chrono::seconds(240);
};

// A fresh counter, 3 attempts, no deadline, 1.5 s margin, 240 s first-content allowance.
ProviderCallBudget default_call_budget();
// The time left (never below zero); none without a deadline.
std::optional<Clock::Duration> remaining_turn_time(const ProviderCallBudget& budget, const Clock& clock);
// True without a deadline, or when delay + margin is strictly shorter than the time left.
bool delay_fits_before_deadline(const ProviderCallBudget& budget, Clock::Duration delay, const Clock& clock);

enum class ProviderErrorKind {
  RATE_LIMITED = 0,
  OUT_OF_CREDIT = 1,
  AUTH_FAILED = 2,
  DEADLINE_EXPIRED = 3,
  TRANSPORT = 4
};
std::string_view provider_error_kind_name(ProviderErrorKind kind);

struct ProviderCallError {
  std::string provider;
  std::string model;
  std::string message;
  ProviderErrorKind kind = ProviderErrorKind::TRANSPORT;
  std::optional<uint16_t> status;
  std::optional<Clock::Duration> retry_after;
  uint8_t attempt = 1;
  uint8_t max_attempts = 3;
  bool diagnostic_complete = true;

  // "KIND provider[ message][ (cut short)][ after a/m provider attempt(s)]" (the last for TRANSPORT).
  std::string display() const;
};

struct ProviderResponse {
  uint16_t status = 0;
  HttpHead head;
  std::unique_ptr<HttpStream> body;       // unread body of a 200..299 answer
  std::optional<std::string> diagnostic;  // the text already read from any other answer
  std::string provider_id;
  std::chrono::steady_clock::time_point attempt_started;
  uint64_t header_ms = 0;
  uint8_t attempt = 1;
  Permit slot;  // the outbound permit, held until the response is dropped
  // The turn on the node's main lane engine (a call to the llama-server preset), held until the
  // response is dropped; not held for any other provider.
  lanes::EngineTurn engine_turn;
};

enum class CooldownReason { out_of_credit, rate_limited };

// The process-wide values of the provider layer: the outbound permit pool and the cool-down map.
// The application state owns one; tests build their own.
class ProviderRuntime {
 public:
  explicit ProviderRuntime(size_t concurrency_limit);
  // SIVO_PROVIDER_CONCURRENCY trimmed: unset, unparsable or 0 gives 2; above 16 gives 16.
  static size_t concurrency_limit_from(const Env& env);

  PermitPool& pool() { return *pool_; }
  size_t provider_concurrency_limit() const { return pool_->size(); }

  // Keys are trimmed and lower-cased; an entry whose end has passed is removed on lookup.
  std::optional<CooldownReason> provider_cooldown_reason(std::string_view id, const Clock& clock);
  void record_provider_cooldown(std::string_view id, CooldownReason reason,
                                std::chrono::steady_clock::time_point until);
  void clear_provider_cooldown(std::string_view id);

 private:
  std::shared_ptr<PermitPool> pool_;
  std::mutex mutex_;
  std::map<std::string, std::pair<std::chrono::steady_clock::time_point, CooldownReason>> cooldowns_;
};

// What a provider call runs with. The clock must be the one the HTTP client uses. `key_vault` opens
// the providers' stored keys (provider_call_context fills it from the data folder); without one a
// sealed key fails its call before anything is sent. `main_lane_port` is the node's main lane port,
// where the llama-server preset points.
struct ProviderCallContext {
  HttpClient& http;
  ProviderRuntime& runtime;
  const Env& env;
  Clock& clock;
  ProviderCallScope scope;
  Result<ProviderKeyVault> key_vault = fail("no provider key file is open for this call");
  uint16_t main_lane_port = lanes::kDefaultMainLanePort;
  // The node's engine gates: a call to the main lane takes its turn there. None: nothing waits.
  lanes::EngineTurnGates* turn_gates = nullptr;
  // Ends the call at once when it fires (the run's cancel, the node's stop): a wait for a permit,
  // the engine or a retry, and the request itself with the body still being read. None: the call
  // runs to its own limits.
  std::shared_ptr<CancelToken> cancel;
};

// True when the call's cancel token has fired.
bool provider_call_cancelled(const ProviderCallContext& ctx);
// Sleeps `delay` on the call's clock, waking early to a cancel; false when cancelled.
bool sleep_unless_cancelled(ProviderCallContext& ctx, Clock::Duration delay);

using ProviderCallResult = std::expected<ProviderResponse, ProviderCallError>;

// Blocking (run it on the blocking pool). `extra` is an optional JSON object of request options.
ProviderCallResult call_provider(ProviderCallContext& ctx, const ModelProvider& provider,
                                 std::string_view model, const nlohmann::json& messages,
                                 const nlohmann::json* extra, bool stream, const ProviderCallBudget& budget);
// call_provider with default_call_budget.
ProviderCallResult await_provider_call(ProviderCallContext& ctx, const ModelProvider& provider,
                                       std::string_view model, const nlohmann::json& messages,
                                       const nlohmann::json* extra, bool stream);

// Takes an outbound permit unless the scope's depth covers the call: waits as long as needed, or
// until `give_up` says so. Logs the wait when it lasted 1 ms or more. Nothing when it gave up.
std::optional<Permit> take_outbound_slot(ProviderCallContext& ctx, std::string_view provider_id,
                                         std::string_view model, const std::function<bool()>& give_up = {});

// Retry-After as a delay: whole seconds, or an HTTP date in the future; none otherwise.
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value,
                                                      std::chrono::system_clock::time_point now,
                                                      bool accept_date);

}  // namespace sivo::providers
