// The local model runtimes at desktop start: once the window's node serves, stale engines of ours
// left on the lane ports by an earlier run go, the main lane and the operator lane start, their
// two watchdogs start, and the media runtime starts when asked to. Switches in the environment
// (and one setting) change which of these steps run; every step reports one line, and no failure
// stops the window. The headless node does none of this.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/env.h"
#include "media/image/media_runtime_control.h"

namespace sivo::lanes {
class LaneSupervisor;
}
namespace sivo::server {
struct AppState;
}

namespace sivo::app::desktop {

// What the switches say, read once.
struct RuntimeSwitches {
  // SIVO_LLAMA_LAUNCH_DRY_RUN or SIVO_OPERATOR_LANE_DRY_RUN by the truth rule: only the operator
  // lane step runs (and launches nothing).
  bool dry_run = false;
  // SIVO_SKIP_RUNTIME_CLEANUP exactly "1" after trimming ("true" does not count).
  bool skip_cleanup = false;
  // SIVO_OPERATOR_LANE_EXTERNAL "1" or "true" in any case, trimmed: someone else runs that lane.
  bool operator_external = false;
  // SIVO_MEDIA_RUNTIME_EAGER_AUTOSTART one of "1", "true", "on", "yes", "eager", "boot", "always";
  // else the setting media_runtime_autostart one of "eager", "boot", "boot_eager", "always".
  bool media_autostart = false;
};

RuntimeSwitches read_runtime_switches(const Env& env, const std::optional<std::string>& media_setting);

// Which steps ran, as the lines report them.
struct RuntimeStartupReport {
  bool cleanup = false;
  size_t engines_cleared = 0;
  bool main_lane = false;
  bool main_watchdog = false;
  bool operator_lane = false;
  bool operator_watchdog = false;
  bool media_started = false;
  size_t media_cleared = 0;
};

// The node's media runtime as the start reaches it: its clean-up (how many stale runtimes of ours
// were ended) and its start (the chosen model's path, or the launch's error).
class MediaRuntimeDoor {
 public:
  virtual ~MediaRuntimeDoor() = default;
  virtual size_t clear_stale() = 0;
  virtual media::MediaAutostart start() = 0;
};

// The door onto a node's own media runtime (its state's).
std::unique_ptr<MediaRuntimeDoor> node_media_runtime_door(server::AppState& state);

// Runs the steps on the supervisor's lanes and the node's media runtime (none: a node without a
// server, whose media runtime is reported as not started), in order, on the calling thread.
RuntimeStartupReport start_desktop_runtimes(lanes::LaneSupervisor& lanes, const RuntimeSwitches& switches,
                                            uint16_t main_port, uint16_t operator_port,
                                            MediaRuntimeDoor* media = nullptr);

}  // namespace sivo::app::desktop
