#include "operator/entry/code_run_watch.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "core/log.h"
#include "operator/kernel/kernel_settings.h"
#include "operator/model/operator_model_select.h"

namespace sivo::operator_ {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMaxStampedFiles = 20000;
// A turn is cut this long after the moment the watch looks, so a change made just before it is
// seen before any turn is cut.
constexpr auto kLookGrace = std::chrono::seconds(2);

int64_t as_ns(std::chrono::steady_clock::time_point t) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return ns == 0 ? 1 : ns;
}

}  // namespace

struct CodeRunWatchState {
  std::shared_ptr<RunContext> run;
  const Clock* clock = nullptr;
  fs::path folder;
  std::chrono::seconds limit{0};
  // The timer is used on its strand only: the watch waits there and a stop is posted there.
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  std::atomic<bool> ended{false}, fired{false};
  std::mutex mutex;
  std::string step = "research";
  // The step the run was in when the limit ran out.
  std::string stopped_in;

  explicit CodeRunWatchState(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)), timer(strand) {}

  void due_at(std::chrono::steady_clock::time_point look) {
    run->progress_due_ns.store(as_ns(look + kLookGrace));
    timer.expires_after(look - clock->steady_now());
  }
};

namespace {

asio::awaitable<void> watch_progress(std::shared_ptr<CodeRunWatchState> st) {
  FolderStamp seen = folder_stamp(st->folder);
  for (;;) {
    boost::system::error_code ec;
    co_await st->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (st->ended) co_return;
    const FolderStamp now = folder_stamp(st->folder);
    if (now != seen) {
      seen = now;
      st->due_at(st->clock->steady_now() + st->limit);
      continue;
    }
    st->fired = true;
    st->run->progress_due_ns.store(as_ns(st->clock->steady_now()));
    std::lock_guard lock(st->mutex);
    st->stopped_in = st->step;
    log::out(fmt::format("[CodeRunWatch] no file changed in {} s (in {}): the run's model turns are cut and it "
                         "ends without progress",
                         st->limit.count(), st->step));
    co_return;
  }
}

}  // namespace

std::optional<std::chrono::seconds> code_run_no_progress_limit(const Env& env, std::string_view model) {
  if (!model_is_time_bound_by_name(model)) return std::nullopt;
  return std::chrono::seconds(kernel::read_kernel_limits(env, false, "", true).no_progress_budget_secs);
}

std::optional<std::chrono::steady_clock::time_point> time_bound_total_due(const Env& env,
                                                                          std::string_view model,
                                                                          const RunContext& run) {
  const std::chrono::steady_clock::time_point asked = owning_run(run).asked_at;
  if (!model_is_time_bound_by_name(model) || asked == std::chrono::steady_clock::time_point{})
    return std::nullopt;
  const std::optional<uint64_t> secs =
      kernel::read_kernel_limits(env, false, "", true).wall_clock_budget_secs;
  if (!secs) return std::nullopt;
  return asked + std::chrono::seconds(*secs);
}

FolderStamp folder_stamp(const fs::path& folder) {
  FolderStamp stamp;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end && stamp.files < kMaxStampedFiles; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (it->is_directory(ec) && (name == ".git" || name == ".sivo" || name == "__pycache__")) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file(ec)) continue;
    ++stamp.files;
    stamp.bytes += it->file_size(ec);
    const auto written = it->last_write_time(ec);
    if (!ec)
      stamp.newest_ns = std::max<int64_t>(
          stamp.newest_ns,
          std::chrono::duration_cast<std::chrono::nanoseconds>(written.time_since_epoch()).count());
    ec.clear();
  }
  return stamp;
}

CodeRunWatch::CodeRunWatch(asio::any_io_executor executor, std::shared_ptr<RunContext> run, const Clock& clock,
                           fs::path folder, std::optional<std::chrono::seconds> limit,
                           std::chrono::steady_clock::time_point started) {
  if (!limit || !run) return;
  state_ = std::make_shared<CodeRunWatchState>(executor);
  state_->run = std::move(run);
  state_->clock = &clock;
  state_->folder = std::move(folder);
  state_->limit = *limit;
  // The first limit counts from when the person asked, when that came before: the reads, warm-up
  // and starter before the code run took that time too.
  const std::chrono::steady_clock::time_point asked = owning_run(*state_->run).asked_at;
  if (asked != std::chrono::steady_clock::time_point{}) started = std::min(started, asked);
  state_->due_at(std::max(started + *limit, clock.steady_now()));
  asio::co_spawn(state_->strand, watch_progress(state_), asio::detached);
}

CodeRunWatch::~CodeRunWatch() { stop(); }

void CodeRunWatch::entering(std::string_view step) {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->step = std::string(step);
}

void CodeRunWatch::stop() {
  if (!state_ || state_->ended.exchange(true)) return;
  state_->run->progress_due_ns.store(0);
  asio::post(state_->strand, [st = state_] { st->timer.cancel(); });
}

bool CodeRunWatch::stopped_the_run() const { return state_ && state_->fired; }

std::string CodeRunWatch::verdict(std::string_view model, uint32_t turns, uint64_t tool_calls) const {
  std::string step;
  {
    std::lock_guard lock(state_->mutex);
    step = state_->stopped_in.empty() ? state_->step : state_->stopped_in;
  }
  return fmt::format(
      "Stopped without progress: {} changed no file in {} s (it got as far as the {} step, {} turn(s), {} tool "
      "call(s)). Nothing is claimed done. {} could not do this here; a larger model may.",
      model, state_->limit.count(), step, turns, tool_calls, model);
}

}  // namespace sivo::operator_
