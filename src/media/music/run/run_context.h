// RunContext: everything one production run of a music video carries from its first step to its
// end, passed by reference to every phase. The run is one coroutine per media job; it holds the
// machine-wide render lock for its whole life (the lease) and hands that lease to each generation
// call, so no take waits for the lock a second time. The account is the one that created the
// project and is carried through every successor run, so a detached run never writes another
// account's rows. Each stage keeps the state it owns in its own block of members below.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/request_context.h"
#include "core/user_folders.h"
#include "media/jobs/media_job.h"
#include "media/jobs/render_lock.h"
#include "media/ops/media_tool.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::media::music {

// What a phase tells the run: go on with the next phase, or the run has ended (failed, handed
// over to a successor run, or published).
enum class PhaseResult { Continue, Ended };

// How a run is started: the creating account, the job (the project id is the same text), the
// production request and the shot plan.
struct RunStart {
  int64_t account_id = 0;  // the account that created the project; never assumed
  std::string job_id;
  nlohmann::json request = nlohmann::json::object();
  nlohmann::json plan = nlohmann::json::object();
};

// The run settings read from the production request (the sources phase fills them).
struct RunSettings {
  bool enhance_clips = true;
  uint32_t max_retries_per_shot = 3;  // 1..6
  uint32_t rolling_batch_size = 2;    // 1..8
};

// What publication binds to the job: filled by the final edit, the review and the delivery.
struct DeliveredMaster {
  std::filesystem::path master_path;           // the delivery master, inside the project's delivery folder
  std::string master_url;                      // "/media/music-projects/<id>/delivery/<name>"
  std::filesystem::path source_render_path;    // the file the renderer wrote
  nlohmann::json source_render_url = nullptr;  // the render result's "url", or null
  double duration = 0;                         // the final probe
  uint32_t width = 0, height = 0;
  double frame_rate = 0;
  bool has_audio = false;
  nlohmann::json whole_video_review = nullptr;  // the critic's receipt
  nlohmann::json phone_preview = nullptr;       // the phone preview record, or null
  nlohmann::json shared_export = nullptr;       // the shared export record, or null
  nlohmann::json sequence = nullptr;            // the render result of the final edit
};

struct RunContext {
  RunContext(server::AppState& state, RunStart start, std::shared_ptr<CancelToken> cancel);
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

  // --- The run's frame: entry, record and lock ---
  server::AppState& state;
  const int64_t account_id;  // the creating account: every row this run writes is this account's
  const std::string job_id;  // also the project id
  nlohmann::json request;    // the production request (a resumed run fills it from the stored one)
  nlohmann::json plan;       // the plan the run was started with (handed on to a successor)
  nlohmann::json record = nlohmann::json::object();  // the project document in memory
  bool resume = false;
  std::set<uint32_t> revision_set;
  RenderLease lease;  // held from the first step to the end; not counted as an active render
  std::shared_ptr<CancelToken> cancel;  // set by the node's stop; ends waits and kills children
  MediaFolderRoots roots;               // where the project folder and media files lie
  RunSettings settings;
  // Clips this run accepted (the acceptance adds one per accepted shot): a batch that ends
  // without a new clip while shots are missing fails instead of handing over to a successor.
  uint32_t accepted_this_run = 0;
  // Set once the final edit, review and delivery have a master to publish.
  std::optional<DeliveredMaster> delivered;

  // --- The shot loop: what the preparation gives the shots ---
  std::vector<std::string> identity_references;  // the request's performer photographs, in order
  std::vector<std::string> identity_anchors;     // the preflight's accepted images the takes rotate through
  std::optional<std::filesystem::path> song_path;      // the song inside the media folders
  std::optional<std::filesystem::path> archived_song;  // its copy in the project's sources
  std::vector<std::filesystem::path> archived_identity_references;
  std::map<std::string, std::filesystem::path> director_frames;  // shot id -> still frame to open on
  // The accepted clips in shot order ({path, source_in, duration}), from the verified earlier
  // clips on; each accepted shot adds its clip.
  nlohmann::json edit_list = nlohmann::json::array();

  // --- Render, review and delivery ---
  // The final edit's master as the renderer wrote it, its render result and its probe; the
  // whole-video critic's decision (none until the review ran), which the revision reads when the
  // critic did not ship the edit.
  std::filesystem::path final_render_path;
  nlohmann::json final_render = nullptr;
  MediaGeometry final_probe;
  std::optional<bool> review_shipped;

  // True once the run is cancelled or the node is stopping.
  bool cancelled() const;
  // The shots at "/plan/shots" of the record (an empty array when there are none).
  const nlohmann::json& shots() const;
  // The project folder; nothing for an id that has none.
  std::optional<std::filesystem::path> project_dir() const;

  // Saves the record (settings row and project.json) under the project's write lock; a newer
  // moving preview written meanwhile by the video generator is kept.
  boost::asio::awaitable<void> save();
  // Moves the media job to `status` with `progress` (held to 0..1) and `phase`, unless it ended.
  boost::asio::awaitable<void> progress(MediaJobStatus status, double progress, std::string phase);
  // Moves the media job to failed with `message`; the record is left as it is.
  boost::asio::awaitable<void> fail_job(std::string message);
  // The failure procedure: the job failed with `message`; the record's status "failed", its phase
  // `phase_text` (else the message) and `extra_keys` written; the record saved; the lock released.
  boost::asio::awaitable<PhaseResult> fail(std::string message, std::optional<std::string> phase_text = {},
                                           nlohmann::json extra_keys = nlohmann::json::object());
};

}  // namespace sivo::media::music
