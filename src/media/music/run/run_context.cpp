#include "media/music/run/run_context.h"

#include "media/image/media_state.h"
#include "media/jobs/media_job_store.h"
#include "media/music/project/music_project.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::media::music {
namespace {

using nlohmann::json;

const json kNoShots = json::array();

int64_t preview_step(const json& doc) {
  if (!doc.is_object()) return -1;
  auto preview = doc.find("generation_preview");
  if (preview == doc.end() || !preview->is_object()) return -1;
  auto step = preview->find("step");
  return step != preview->end() && step->is_number_integer() ? step->get<int64_t>() : -1;
}

}  // namespace

RunContext::RunContext(server::AppState& state_in, RunStart start, std::shared_ptr<CancelToken> cancel_in)
    : state(state_in),
      account_id(start.account_id),
      job_id(std::move(start.job_id)),
      request(std::move(start.request)),
      plan(std::move(start.plan)),
      cancel(cancel_in ? std::move(cancel_in) : std::make_shared<CancelToken>()),
      roots(media_roots(state_in)) {}

bool RunContext::cancelled() const { return cancel->is_cancelled() || state.stopping->is_cancelled(); }

const json& RunContext::shots() const {
  if (!record.is_object()) return kNoShots;
  auto p = record.find("plan");
  if (p == record.end() || !p->is_object()) return kNoShots;
  auto s = p->find("shots");
  return s != p->end() && s->is_array() ? *s : kNoShots;
}

std::optional<std::filesystem::path> RunContext::project_dir() const {
  return music_video_project_dir(roots, job_id);
}

boost::asio::awaitable<void> RunContext::save() {
  if (!record.is_object()) record = json::object();
  MediaState& media = media_state(state);
  co_await server::run_blocking_work(state, [&] {
    auto held = media.music_project_writes.lock(job_id);
    // The video generator records its moving preview straight into the stored project; a newer
    // one than the run knows is kept rather than overwritten.
    if (auto stored = load_music_video_project(*state.database, account_id, job_id);
        stored && preview_step(*stored) > preview_step(record))
      record["generation_preview"] = (*stored)["generation_preview"];
    save_music_video_project(*state.database, roots, account_id, job_id, record);
    return 0;
  });
}

boost::asio::awaitable<void> RunContext::progress(MediaJobStatus status, double value, std::string phase) {
  co_await server::run_blocking_work(state, [&] {
    auto job = load_media_job_record(*state.database, account_id, job_id);
    if (!job || is_terminal(job->status)) return 0;
    set_media_job_state(*job, status, value, std::move(phase));
    persist_media_job(*state.database, account_id, *job);
    return 0;
  });
}

boost::asio::awaitable<void> RunContext::fail_job(std::string message) {
  co_await server::run_blocking_work(state, [&] {
    if (!state.database) return 0;
    if (auto job = load_media_job_record(*state.database, account_id, job_id)) {
      mark_media_job_failed(*job, message);
      persist_media_job(*state.database, account_id, *job);
    }
    return 0;
  });
}

boost::asio::awaitable<PhaseResult> RunContext::fail(std::string message,
                                                     std::optional<std::string> phase_text, json extra_keys) {
  if (!record.is_object()) record = json::object();
  record["status"] = "failed";
  record["phase"] = phase_text ? *phase_text : message;
  if (extra_keys.is_object())
    for (auto& [key, value] : extra_keys.items()) record[key] = value;
  // The project says why before the job says it failed: whoever sees the failed job and reads the
  // project (to revise the failed shot) finds the failure already there.
  co_await save();
  co_await fail_job(std::move(message));
  lease.release();
  co_return PhaseResult::Ended;
}

}  // namespace sivo::media::music
