#include "operator/model/traced_model_call.h"

#include <future>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "operator/model/operator_model_call.h"
#include "providers/json_size.h"

namespace sivo::operator_ {
namespace {

using nlohmann::json;

// The call on a thread of its own while this thread watches for a cancel. A cancelled call is
// told through its token and awaited (it must not outlive what it borrows), its result dropped.
Result<json> run_with_cancel_watch(TracedCallServices& s, const json& request, uint16_t lane_port) {
  auto token = std::make_shared<CancelToken>();
  if (s.ports.cancel_requested()) return fail(std::string(kBuildCancelled));
  auto pending = std::async(std::launch::async, [&s, &request, lane_port, token] {
    return s.ports.call(request, lane_port, token);
  });
  for (;;) {
    if (pending.wait_for(kCancelPollInterval) == std::future_status::ready) return pending.get();
    if (!s.ports.cancel_requested()) continue;
    // A reply that completed at the same moment as the cancel is kept.
    if (pending.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return pending.get();
    token->cancel();
    log::out("[Operator] cancel: dropping the generation in flight so the engine slot is freed");
    pending.wait();
    return fail(std::string(kBuildCancelled));
  }
}

}  // namespace

std::string TracedCallPorts::default_model() { return {}; }
bool TracedCallPorts::cancel_requested() { return false; }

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
