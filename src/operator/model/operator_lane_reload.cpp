#include "operator/model/operator_lane_reload.h"

#include "core/env_table.h"
#include "core/log.h"
#include "core/text.h"
#include "lanes/lane_runtime_state.h"
#include "lanes/lane_supervisor.h"
#include "server/app_state.h"

namespace sivo::operator_ {
namespace {

std::string refused(std::string reason) {
  log::err("[Sivo] operator lane reload after model change failed: " + reason);
  return reason;
}

}  // namespace

std::string reload_operator_lane_after_model_change(lanes::LaneRuntimeState* lanes, const Env& env,
                                                    LaneReloadWaits waits) {
  if (env::on(env, "SIVO_OPERATOR_LANE_EXTERNAL"))
    return refused("operator lane is externally managed (SIVO_OPERATOR_LANE_EXTERNAL=1); not reloading");
  auto supervisor = lanes ? lanes->supervisor.get() : nullptr;
  if (!supervisor) return refused("app state unavailable");
  const uint16_t port = lanes->ports.operator_lane;
  log::out("[Sivo] operator model changed -> reloading operator lane on port " + std::to_string(port));
  (void)supervisor->stop_lane_on_port(port);
  (void)supervisor->wait_for_lane_port_quiet(port, waits.stopped);
  (void)supervisor->adopt_or_clear_lane_port(port, std::nullopt);
  (void)supervisor->wait_for_lane_port_quiet(port, waits.cleared);
  const lanes::OperatorAutostartResult started = supervisor->autostart_operator_lane(port);
  if (started.kind == lanes::OperatorAutostartResult::Kind::failed) return refused(started.text);
  const std::string outcome = "operator lane reload triggered on port " + std::to_string(port);
  log::out("[Sivo] " + outcome);
  return outcome;
}

}  // namespace sivo::operator_
