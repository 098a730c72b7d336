#include "media/music/revise/project_report.h"

#include <boost/asio/this_coro.hpp>

#include "core/log.h"
#include "db/statement.h"
#include "media/image/media_state.h"
#include "media/jobs/media_job_store.h"
#include "media/jobs/render_lock.h"
#include "media/music/project/music_project.h"
#include "media/music/revise/project_audit.h"
#include "media/music/run/run_registry.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::media::music {
namespace {

using nlohmann::json;

void set_phase(json& project, std::string phase) {
  if (!project.is_object()) project = json::object();
  project["phase"] = std::move(phase);
}

// What the blocking part of a report found, and the lease it holds when the production is to be
// started again.
struct Reading {
  bool found = false;
  MediaJobRecord job;
  json project;
  std::optional<RenderLease> recovering;
};

}  // namespace

bool music_video_job_admitted(db::Database& db, int64_t account_id, std::string_view job_id) {
  auto reader = db.lock_read_connection();
  auto stmt = db::Statement::prepare(reader.get(),
                                     "SELECT 1 FROM media_job_admissions WHERE account_id = ?1 AND origin = ?2 AND "
                                     "job_id = ?3");
  if (!stmt) return false;
  stmt->bind_in_order(account_id, kMusicProjectOrigin, job_id);
  auto row = stmt->step();
  return row && *row;
}

boost::asio::awaitable<ProjectAnswer> report_music_video_project(server::AppState& state, int64_t account_id,
                                                                 std::string id) {
  if (!state.database) co_return ProjectAnswer{.status = 404};
  db::Database& db = *state.database;
  MediaState& media = media_state(state);
  const LayeredEnv env = media_env(state);
  const MediaFolderRoots roots = media_roots(state);
  const int64_t stale_ms = music_video_stale_ms(env);

  Reading read = co_await server::run_blocking_work(state, [&]() -> Reading {
    Reading r;
    // Another account's job, or a job some other route admitted, is no project of the caller's:
    // neither audited nor restarted from here.
    if (!music_video_job_admitted(db, account_id, id)) return r;
    auto job = load_media_job_record(db, account_id, id);
    if (!job) return r;
    r.found = true;
    r.job = std::move(*job);
    r.project = load_music_video_project(db, account_id, id).value_or(json());
    const int64_t now = unix_ms_now();

    if (claims_completion(r.job, r.project))
      if (auto verdict = completion_verdict(r.project)) {
        fail_unproven_completion(r.job, r.project, *verdict, now);
        persist_media_job(db, account_id, r.job);
        save_music_video_project(db, roots, account_id, id, r.project);
      }

    if (!production_looks_stale(r.job, r.project, now, stale_ms)) return r;
    // A run of this node between two batches, or waiting its turn, has not updated the job either;
    // the registry knows it is alive where the lock cannot tell.
    if (music_run_is_live(state, id)) {
      set_phase(r.project, std::string(kStillRenderingPhase));
      return r;
    }
    auto probe = try_media_render_lock(env, media.renders);
    if (!probe) {
      set_phase(r.project,
                "The project remains resumable; renderer recovery check failed: " + probe.error().message);
      return r;
    }
    if (!*probe) {
      set_phase(r.project, std::string(kStillRenderingPhase));
      return r;
    }
    // Under the lock, read again: a report a moment earlier may have restarted it already.
    if (auto again = load_media_job_record(db, account_id, id)) r.job = std::move(*again);
    r.project = load_music_video_project(db, account_id, id).value_or(json());
    if (!production_looks_stale(r.job, r.project, now, stale_ms)) return r;
    mark_production_recovered(r.job, r.project, now);
    r.job.owner_process = media.process_marker;  // the restarted run is this node's
    persist_media_job(db, account_id, r.job);
    save_music_video_project(db, roots, account_id, id, r.project);
    r.recovering = std::move(*probe);
    return r;
  });
  if (!read.found) co_return ProjectAnswer{.status = 404};

  if (read.recovering) {
    log::err("[Sivo] [MusicVideo] resuming interrupted production " + id);
    json plan = read.project.is_object() ? read.project.value("plan", json()) : json();
    // Registered before the lock is let go, so that no later report sees a gap to restart into.
    const auto executor = co_await boost::asio::this_coro::executor;
    start_music_video_run(state, executor,
                          RunStart{.account_id = account_id,
                                   .job_id = id,
                                   .request = json{{"resume_existing", true}},
                                   .plan = std::move(plan)});
    read.recovering->release();
  }
  co_return ProjectAnswer{.body = json{{"job", serialize_media_job_record(read.job)},
                                       {"ok", true},
                                       {"project", read.project}}};
}

}  // namespace sivo::media::music
