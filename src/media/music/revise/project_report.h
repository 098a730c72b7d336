// The report of one music-video project: its job and its document, after the completion audit and,
// for a production that stopped without a trace, its restart from the accepted clips. Only a job
// that the caller's account admitted as a music-video project is reported.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "db/database.h"
#include "media/music/plan/create_project.h"  // kMusicProjectOrigin, the admission origin

namespace sivo::server {
struct AppState;
}

namespace sivo::media::music {

// True when `account_id` admitted `job_id` as a music-video project.
bool music_video_job_admitted(db::Database& db, int64_t account_id, std::string_view job_id);

struct ProjectAnswer {
  int status = 200;  // 404 with an empty body for a job the caller has no project of
  nlohmann::json body;
};

boost::asio::awaitable<ProjectAnswer> report_music_video_project(server::AppState& state, int64_t account_id,
                                                                 std::string project_id);

}  // namespace sivo::media::music
