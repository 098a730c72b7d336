// The node's one active model download and the targets that jobs are writing: the record a new
// download replaces (telling the old one to stop, its partial file kept), the cancel route reads
// and the job clears when it ends; and the set of target paths held by a running job, so two jobs
// never append to one partial file.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/request_context.h"

namespace sivo::server {

// The stop signal of one download, shared by the slot, the job and the cancel route. A request to
// stop also cancels the transfer in flight at once.
class DownloadStop {
 public:
  // `discard`: the user cancelled, so the partial file goes too.
  void request(bool discard) {
    if (discard) discard_ = true;
    cancel_ = true;
    std::lock_guard lock(mutex_);
    if (attempt_) attempt_->cancel();
  }
  bool cancelled() const { return cancel_.load(); }
  bool discard() const { return discard_.load(); }
  // The token of the transfer in flight; cancelled at once when a stop was already asked.
  void arm(std::shared_ptr<CancelToken> attempt) {
    std::lock_guard lock(mutex_);
    attempt_ = std::move(attempt);
    if (cancel_ && attempt_) attempt_->cancel();
  }

 private:
  std::atomic<bool> cancel_{false};
  std::atomic<bool> discard_{false};
  std::mutex mutex_;
  std::shared_ptr<CancelToken> attempt_;
};

struct ActiveModelDownload {
  std::string download_id;
  std::string model_id;
  std::shared_ptr<DownloadStop> stop;
};

class ModelDownloadSlot {
 public:
  // Puts `next` in the slot; a download held there is told to stop, keeping its partial file.
  void replace(ActiveModelDownload next) {
    std::lock_guard lock(mutex_);
    if (active_ && active_->stop) active_->stop->request(false);
    active_ = std::move(next);
  }
  // Empties the slot when it holds this download; a newer one is left alone.
  void clear(const std::string& download_id) {
    std::lock_guard lock(mutex_);
    if (active_ && active_->download_id == download_id) active_.reset();
  }
  std::optional<ActiveModelDownload> current() const {
    std::lock_guard lock(mutex_);
    return active_;
  }
  // Takes the target for a job; false while another job writes it.
  bool claim_target(const std::filesystem::path& target) {
    std::lock_guard lock(mutex_);
    return targets_.insert(target).second;
  }
  void release_target(const std::filesystem::path& target) {
    std::lock_guard lock(mutex_);
    targets_.erase(target);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<ActiveModelDownload> active_;
  std::set<std::filesystem::path> targets_;
};

}  // namespace sivo::server
