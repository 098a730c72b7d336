#include "media/image/media_state.h"

#include "core/private_temp.h"
#include "db/database.h"
#include "lanes/lane_supervisor.h"
#include "lanes/model_folders.h"
#include "media/jobs/media_job.h"
#include "server/app_state.h"

namespace sivo::media {

LayeredEnv media_env(const server::AppState& state) {
  return LayeredEnv(*state.auth.env, *state.env_overrides);
}

MediaFolderRoots media_roots(const server::AppState& state) { return media_folder_roots(media_env(state)); }

std::shared_ptr<lanes::LaneSupervisor> media_lanes(const server::AppState& state) {
  return state.lanes ? state.lanes->supervisor.get() : nullptr;
}

ModelDirs media_model_dirs(const server::AppState& state) {
  const auto lanes = media_lanes(state);
  return lanes ? lanes::model_search_dirs(lanes->folders()) : ModelDirs{};
}

MediaState& media_state(server::AppState& state) {
  if (MediaState* made = state.media.read([](const std::shared_ptr<MediaState>& held) { return held.get(); }))
    return *made;
  return *state.media.write([&state](std::shared_ptr<MediaState>& held) {
    if (!held) {
      const auto lanes = media_lanes(state);
      const auto env = media_env(state);
      held = std::make_shared<MediaState>(
          media_runtime_config(env, lanes ? lanes->config().data_dir : std::filesystem::path()));
    }
    return held;
  });
}

void stop_media_runtime(server::AppState& state) {
  const std::shared_ptr<MediaState> media = state.media.snapshot();
  if (media) media->runtime.stop_child();
}

Result<std::filesystem::path> make_media_scratch_dir(const server::AppState& state, std::string_view prefix) {
  if (!state.database) return std::unexpected(Error{"the node has no data folder"});
  auto root = ensure_private_temp_root(std::filesystem::path(state.database->path()).parent_path());
  if (!root) return std::unexpected(root.error());
  return make_private_temp_dir(*root, prefix);
}

}  // namespace sivo::media
