// The media values of one node, owned by its application state: the media runtime child, the
// swap mutex that gives one render at a time the media slot (the operator lane's eviction, the
// runtime's load, the render and the restore), the native slot that lets one request at a time
// reach the runtime, the count of live render leases that background GPU work reads, the
// marker that tells this node's jobs from those of an earlier run, and the music-video project
// write locks.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/async_mutex.h"
#include "core/env_overrides.h"
#include "core/user_folders.h"
#include "media/image/media_runtime.h"
#include "media/image/workflow_registry.h"
#include "media/jobs/media_job.h"
#include "media/music/project/music_project.h"

namespace sivo::server {
struct AppState;
}
namespace sivo::lanes {
class LaneSupervisor;
}

namespace sivo::media {

// The running media pack install: its id, its pack, and the flag that asks it to stop.
struct MediaPackInstall {
  std::string install_id;
  std::string pack_id;
  std::shared_ptr<std::atomic<bool>> cancel;
};

struct MediaState {
  explicit MediaState(MediaRuntimeConfig config) : runtime(std::move(config)) {}
  MediaRuntime runtime;
  AsyncMutex swap_mutex;
  AsyncMutex native_slot;
  std::shared_ptr<std::atomic<int64_t>> renders = std::make_shared<std::atomic<int64_t>>(0);
  MediaWorkflowRegistryCache workflow_registry;
  const std::string process_marker = new_process_marker();
  // At most one pack install is registered; held only while the registration is read or changed.
  std::mutex pack_install_mutex;
  std::optional<MediaPackInstall> pack_install;
  // Held while a stored music-video project is read, changed and written back (the production run
  // and the video generator's moving preview both write projects).
  music::MusicProjectLocks music_project_writes;
};

// The node's media state, made on first use.
MediaState& media_state(server::AppState& state);
// Ends the node's media runtime child, if it has one (the node's stop); makes no state.
void stop_media_runtime(server::AppState& state);
// The environment the node reads (its own overrides over the process's).
LayeredEnv media_env(const server::AppState& state);
// Where the node's media outputs and uploads lie.
MediaFolderRoots media_roots(const server::AppState& state);
// The node's lane supervisor; none in a state served without lanes.
std::shared_ptr<lanes::LaneSupervisor> media_lanes(const server::AppState& state);
// The model folders the media runtime's models are found in.
ModelDirs media_model_dirs(const server::AppState& state);
// A new folder of one media job (0700, an unguessable name under `prefix`) in the node's private
// temporary root inside its data folder; the caller removes it. Blocking.
Result<std::filesystem::path> make_media_scratch_dir(const server::AppState& state, std::string_view prefix);

}  // namespace sivo::media
