// The traced model call: the one door through which operator steps make a single model call. It
// wraps the operator model call with the operator's default model, a cancel watch that drops the
// call when the run is cancelled, and one telemetry record per call (a log line and a line of the
// request log).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "core/env.h"
#include "core/request_context.h"
#include "core/result.h"
#include "core/time.h"
#include "providers/call_scope.h"
#include "providers/request_telemetry.h"

namespace sivo::operator_ {

// The error of a call dropped by a cancel.
inline constexpr std::string_view kBuildCancelled = "build cancelled by the user";
// The error of a call dropped because the run's own time limits fell due while it ran: what the
// model had written by then is no answer.
inline constexpr std::string_view kModelTurnLimitDue = "the run's time limit fell due during the model turn";

// What the trace wraps: the operator model call itself, the operator's default model and the
// cancel of the run the call belongs to.
class TracedCallPorts {
 public:
  virtual ~TracedCallPorts() = default;
  // The wrapped call (the operator model call). Blocking; it must end soon after `cancel` fires.
  virtual Result<nlohmann::json> call(const nlohmann::json& request, uint16_t lane_port,
                                      const std::shared_ptr<CancelToken>& cancel) = 0;
  // The operator's default model (select_operator_model); the plain one: none.
  virtual std::string default_model();
  // Whether the operator run this call belongs to was cancelled; the plain one: never.
  virtual bool cancel_requested();
  // When the run's own time limits fall due during this call (model_turn_due), on the services'
  // clock; the plain one: never.
  virtual std::optional<std::chrono::steady_clock::time_point> limits_due();
};

struct TracedCallServices {
  const Env& env;
  const Clock& clock;  // latency, and the moment the run's limits fall due
  providers::ProviderCallScope scope;
  TracedCallPorts& ports;
  // The request log of the data folder; none: the record is only printed.
  providers::RequestLog* request_log = nullptr;
};

// How often the cancel watch asks.
inline constexpr std::chrono::milliseconds kCancelPollInterval{250};

// Runs the call beside the cancel watch, which also cuts the call once the run's limits fall due
// (a finished call wins a tie with either), then prints
// the telemetry line and, unless switched off, appends the record. The result is returned
// unchanged. Blocking.
Result<nlohmann::json> call_model_traced(TracedCallServices& services, const nlohmann::json& request,
                                         uint16_t lane_port);

}  // namespace sivo::operator_
