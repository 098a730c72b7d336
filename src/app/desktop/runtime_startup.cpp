#include "app/desktop/runtime_startup.h"

#include <array>
#include <string_view>

#include "core/env_table.h"
#include "core/log.h"
#include "core/text.h"
#include "lanes/lane_supervisor.h"
#include "lanes/operator_lane.h"

namespace sivo::app::desktop {
namespace {

bool one_of(std::string_view value, std::initializer_list<std::string_view> words) {
  for (const auto word : words)
    if (value == word) return true;
  return false;
}

void report_cleared(size_t n, std::string_view what) {
  if (n > 0)
    log::out("[Sivo] Cleaned up " + std::to_string(n) + " stale " + std::string(what) + " process(es)");
}

// The engines of ours that an earlier run left on the port; another program there is never touched.
size_t clear_lane_port(lanes::LaneSupervisor& lanes, uint16_t port) {
  return lanes.stop_stale_engines(port).stopped.size();
}

void run_operator_lane(lanes::LaneSupervisor& lanes, uint16_t port) {
  using Kind = lanes::OperatorAutostartResult::Kind;
  const auto outcome = lanes.autostart_operator_lane(port);
  switch (outcome.kind) {
    case Kind::running:
      log::out("[Sivo] Operator LLM autostart: " + outcome.text);
      break;
    case Kind::skipped:
      log::out("[Sivo] Operator LLM autostart skipped (no configured operator GPU/model)");
      break;
    case Kind::failed:
      log::err("[Sivo] Operator LLM autostart failed (non-fatal): " + outcome.text);
      break;
  }
}

class NodeMediaRuntimeDoor final : public MediaRuntimeDoor {
 public:
  explicit NodeMediaRuntimeDoor(server::AppState& state) : state_(state) {}
  size_t clear_stale() override { return media::clear_stale_media_runtimes(state_); }
  media::MediaAutostart start() override { return media::autostart_media_runtime(state_); }

 private:
  server::AppState& state_;
};

}  // namespace

std::unique_ptr<MediaRuntimeDoor> node_media_runtime_door(server::AppState& state) {
  return std::make_unique<NodeMediaRuntimeDoor>(state);
}

RuntimeSwitches read_runtime_switches(const Env& env, const std::optional<std::string>& media_setting) {
  RuntimeSwitches s;
  s.dry_run = lanes::operator_lane_dry_run(env);
  s.skip_cleanup = env::on(env, "SIVO_SKIP_RUNTIME_CLEANUP");
  s.operator_external = env::on(env, "SIVO_OPERATOR_LANE_EXTERNAL");
  const std::string setting = text::ascii_lower(text::trim(media_setting.value_or("")));
  s.media_autostart = env::on(env, "SIVO_MEDIA_RUNTIME_EAGER_AUTOSTART") ||
                      one_of(setting, {"eager", "boot", "boot_eager", "always"});
  return s;
}

RuntimeStartupReport start_desktop_runtimes(lanes::LaneSupervisor& lanes, const RuntimeSwitches& switches,
                                            uint16_t main_port, uint16_t operator_port,
                                            MediaRuntimeDoor* media) {
  RuntimeStartupReport report;
  const bool separate_operator_port = operator_port != main_port;
  if (switches.skip_cleanup || switches.dry_run) {
    log::out("[Sivo] Runtime cleanup skipped");
  } else {
    report.cleanup = true;
    const size_t main_cleared = clear_lane_port(lanes, main_port);
    report_cleared(main_cleared, "local llama runtime");
    size_t operator_cleared = 0;
    if (separate_operator_port && !switches.operator_external) {
      operator_cleared = clear_lane_port(lanes, operator_port);
      report_cleared(operator_cleared, "operator llama runtime");
    }
    report.engines_cleared = main_cleared + operator_cleared;
    if (media) {
      report.media_cleared = media->clear_stale();
      report_cleared(report.media_cleared, "bundled media runtime");
    }
  }

  if (switches.dry_run) {
    log::out("[Sivo] Operator LLM dry-run requested; skipping main/media autostarts");
    if (separate_operator_port) {
      report.operator_lane = true;
      run_operator_lane(lanes, operator_port);
    }
    return report;
  }

  report.main_lane = true;
  const auto main = lanes.autostart_llama_lane(main_port);
  if (!main.ok)
    log::err("[Sivo] LLM autostart failed (non-fatal): " + main.error);
  else if (main.message)
    log::out("[Sivo] LLM autostart: " + *main.message);
  else
    log::out("[Sivo] LLM autostart skipped (no binary or model)");
  report.main_watchdog = true;
  lanes.start_main_lane_watchdog();

  if (separate_operator_port && !switches.operator_external) {
    report.operator_lane = true;
    run_operator_lane(lanes, operator_port);
    report.operator_watchdog = true;
    lanes.start_operator_lane_watchdog();
  }

  if (switches.media_autostart && media) {
    using Kind = media::MediaAutostart::Kind;
    const media::MediaAutostart started = media->start();
    if (started.kind == Kind::started) {
      report.media_started = true;
      log::out("[Sivo] Local media runtime autostarted with " + started.text);
      return report;
    }
    // A failed launch is told, and the runtime reported as not started like any other reason.
    if (started.kind == Kind::failed)
      log::err("[Sivo] Local media runtime autostart failed: " + started.text);
  }
  log::out("[Sivo] Local media runtime not autostarted (missing bundled sidecar/model or disabled)");
  return report;
}

}  // namespace sivo::app::desktop
