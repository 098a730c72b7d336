#include <filesystem>
#include <system_error>

#include "media/image/media_state.h"
#include "media/music/gates/director_frame_check.h"
#include "media/music/revise/revise_route.h"
#include "media/music/shots/asset_archive.h"
#include "media/music/shots/director_identity.h"
#include "media/music/shots/scene_text.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::media::music {

namespace fs = std::filesystem;

CandidateChecks node_candidate_checks(server::AppState& state) {
  server::AppState* app = &state;
  CandidateChecks checks;
  // The performer's photographs against the still frame, as a production run's preflight judges it;
  // the probe clip lives in a private scratch folder that goes with the check.
  checks.identity = [app](const fs::path& frame,
                          const std::vector<std::string>& references) -> boost::asio::awaitable<Status> {
    co_return co_await server::run_blocking_work(*app, [&]() -> Status {
      auto scratch = make_media_scratch_dir(*app, "sivo-candidate-");
      if (!scratch) return std::unexpected(scratch.error());
      const LayeredEnv env = media_env(*app);
      auto report =
          preflight_director_frame_identity(frame.string(), references, *scratch, media_roots(*app), env);
      std::error_code ec;
      fs::remove_all(*scratch, ec);
      if (!report) return std::unexpected(report.error());
      return {};
    });
  };
  checks.vision = [app](const fs::path& frame, std::string lyric, std::string direction,
                        bool performer_required) -> boost::asio::awaitable<Result<nlohmann::json>> {
    const LayeredEnv env = media_env(*app);
    // Named, not temporaries of the awaited call: an aggregate built in the argument list of a
    // coroutine call was destroyed twice when the check ended (the node aborted in free()).
    const VisionLane lane = node_vision_lane(*app);
    DirectorFrameInputs inputs{.frame = frame,
                               .lyric = std::move(lyric),
                               .direction = std::move(direction),
                               .performer_required = performer_required};
    co_return co_await check_director_frame_visual(lane, std::move(inputs), env);
  };
  checks.still_direction = [](std::string_view direction) {
    return clean_director_frame_subject(describe_director_frame_scene(direction));
  };
  checks.archive = [](const fs::path& project_dir, const fs::path& source, std::string_view section,
                      std::string_view stem) {
    return archive_asset_into(project_dir, source, section, stem);
  };
  return checks;
}

}  // namespace sivo::media::music
