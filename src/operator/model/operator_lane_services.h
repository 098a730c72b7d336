// What the operator call's local-lane requests run with: the HTTP client and its clock, the
// environment, the request preparation's readings, the lane window cache that a lane recovery
// clears, the chat priority registry a stream gives way to, the task's GPU lane pin, and the base
// URL of a loopback port (a test maps the fixed Ollama ports onto stand-ins).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/env.h"
#include "core/http_client.h"
#include "core/time.h"
#include "lanes/engine_turn_gate.h"
#include "lanes/lane_api_keys.h"
#include "lanes/lane_ports.h"
#include "lanes/lane_window_cache.h"
#include "operator/model/operator_local_request.h"
#include "operator/run/run_context.h"
#include "providers/model_call_priority.h"

namespace sivo::operator_ {

struct OperatorLaneServices {
  HttpClient& http;
  Clock& clock;  // the one `http` runs on
  const Env& env;
  OperatorLocalRequestServices prepare;
  lanes::LaneWindowCache* lane_windows = nullptr;
  const providers::ModelCallPriorityRegistry* priority = nullptr;  // none: a stream never gives way
  std::string gpu_pin;
  // The node's operator lane port (its lane state's ports).
  uint16_t operator_lane_port = lanes::kDefaultMainLanePort;
  std::function<std::string(uint16_t port)> base_url;  // empty: loopback on the port
  const lanes::LaneApiKeys* api_keys = nullptr;        // the node's lane keys; none: no key is sent
  std::shared_ptr<const RunContext> run;               // the operator run the calls belong to, if any
  // The token of the model call in flight, which its watch fires on the run's cancel and when the
  // run's time limits fall due; none outside such a call.
  std::shared_ptr<CancelToken> call_cancel;
  // The node's engine gates and the port they guard (its main lane): a request to that port waits
  // for its turn on the engine, as a chat turn does, until the run is cancelled. None: no waits.
  lanes::GatedPort gated;

  std::string url(uint16_t port, std::string_view path) const;
  // The cancel token of the model call in flight, else of the run the call belongs to, else of the
  // request it runs for (none without any): a cancelled run ends its lane requests within a poll
  // tick, and a call cut at the run's limits ends them as soon.
  std::shared_ptr<CancelToken> cancel_token() const;
};

}  // namespace sivo::operator_
