#include "operator/model/traced_model_call.h"

#include <algorithm>
#include <future>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "operator/model/operator_model_call.h"
#include "providers/json_size.h"

namespace sivo::operator_ {
namespace {

using nlohmann::json;

// The call on a thread of its own while this thread watches for a cancel and for the moment the
// run's limits fall due. Either is told to the call through its token, and the call is awaited (it
// must not outlive what it borrows), its result dropped.
Result<json> run_with_cancel_watch(TracedCallServices& s, const json& request, uint16_t lane_port) {
  using SteadyClock = std::chrono::steady_clock;
  const auto due_now = [&s] {
    const std::optional<SteadyClock::time_point> due = s.ports.limits_due();
    return due && s.clock.steady_now() >= *due;
  };
  auto token = std::make_shared<CancelToken>();
  if (s.ports.cancel_requested()) return fail(std::string(kBuildCancelled));
  if (due_now()) return fail(std::string(kModelTurnLimitDue));
  auto pending = std::async(std::launch::async, [&s, &request, lane_port, token] {
    return s.ports.call(request, lane_port, token);
  });
  for (;;) {
    // The wait ends at the limits' moment when that comes before the next poll.
    auto wait = std::chrono::duration_cast<SteadyClock::duration>(kCancelPollInterval);
    if (const std::optional<SteadyClock::time_point> due = s.ports.limits_due())
      wait = std::clamp(*due - s.clock.steady_now(), SteadyClock::duration::zero(), wait);
    if (pending.wait_for(wait) == std::future_status::ready) return pending.get();
    const bool cancelled = s.ports.cancel_requested();
    const bool due = !cancelled && due_now();
    if (!cancelled && !due) continue;
    // A reply that completed at the same moment is kept.
    if (pending.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return pending.get();
    token->cancel();
    log::out(due ? "[Operator] the run's time limit fell due during its model turn: dropping the generation "
                   "in flight so the engine slot is freed"
                 : "[Operator] cancel: dropping the generation in flight so the engine slot is freed");
    pending.wait();
    return fail(std::string(due ? kModelTurnLimitDue : kBuildCancelled));
  }
}

}  // namespace

std::string TracedCallPorts::default_model() { return {}; }
bool TracedCallPorts::cancel_requested() { return false; }
std::optional<std::chrono::steady_clock::time_point> TracedCallPorts::limits_due() { return std::nullopt; }

Result<json> call_model_traced(TracedCallServices& s, const json& request, uint16_t lane_port) {
  const std::string default_model = s.ports.default_model();
  const std::string model = resolve_operator_request_model(request, default_model, s.scope);
  providers::RequestLogRecord record = providers::measure_request(request, model, s.env);
  const auto started = s.clock.steady_now();

  Result<json> result = run_with_cancel_watch(s, request, lane_port);

  record.latency_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(s.clock.steady_now() - started).count());
  if (result) {
    record.status = "ok";
    record.out_bytes = providers::json_byte_size(*result);
  } else {
    record.status = "err";
    record.err_class = providers::classify_request_error(result.error().message);
  }
  log::out(providers::request_telemetry_line(record));
  if (s.request_log && providers::request_log_file_enabled(s.env)) s.request_log->append(record);
  return result;
}

}  // namespace sivo::operator_
