#include "media/music/run/run_registry.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.h"
#include "media/music/run/production_run.h"
#include "server/app_state.h"

namespace sivo::media::music {
namespace {

namespace asio = boost::asio;

// One member of a chain: the run (after `delay`), then its leaving of the registry, whatever
// became of it. The registry lives as long as the state's handle to it, which this task holds.
asio::awaitable<void> run_member(server::AppState& state, std::shared_ptr<MusicRunRegistry> registry,
                                 RunStart start, std::shared_ptr<CancelToken> cancel,
                                 std::chrono::milliseconds delay) {
  const std::string job_id = start.job_id;
  try {
    if (delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_after(delay);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (!cancel->is_cancelled() && !state.stopping->is_cancelled())
      co_await run_music_video_production(state, std::move(start), cancel);
  } catch (const std::exception& e) {
    log::err(fmt::format("[MusicVideo] production run of {} ended by an error: {}", job_id, e.what()));
  }
  // From here the routes may take the project up again (revise it, resume it on a read).
  if (registry->leave(job_id)) log::err(fmt::format("[MusicVideo] {} has no live run", job_id));
}

std::shared_ptr<MusicRunRegistry> registry_handle(server::AppState& state) {
  if (auto held = state.music_runs.snapshot()) return held;
  return state.music_runs.write([](std::shared_ptr<MusicRunRegistry>& held) {
    if (!held) held = std::make_shared<MusicRunRegistry>();
    return held;
  });
}

}  // namespace

std::shared_ptr<CancelToken> MusicRunRegistry::enter(const std::string& job_id, int64_t account_id,
                                                     bool new_chain) {
  std::lock_guard lock(mutex_);
  if (stopping_) return nullptr;
  auto [it, inserted] = chains_.try_emplace(job_id);
  if (!inserted && new_chain) return nullptr;
  Chain& chain = it->second;
  if (inserted) {
    chain.account_id = account_id;
    chain.cancel = std::make_shared<CancelToken>();
  }
  ++chain.members;
  return chain.cancel;
}

bool MusicRunRegistry::leave(const std::string& job_id) {
  std::lock_guard lock(mutex_);
  auto it = chains_.find(job_id);
  if (it == chains_.end()) return false;
  const bool last = --it->second.members == 0;
  if (last) chains_.erase(it);
  ended_.notify_all();
  return last;
}

bool MusicRunRegistry::is_live(const std::string& job_id) const {
  std::lock_guard lock(mutex_);
  return chains_.contains(job_id);
}

std::optional<int64_t> MusicRunRegistry::account_of(const std::string& job_id) const {
  std::lock_guard lock(mutex_);
  auto it = chains_.find(job_id);
  if (it == chains_.end()) return std::nullopt;
  return it->second.account_id;
}

size_t MusicRunRegistry::live_count() const {
  std::lock_guard lock(mutex_);
  return chains_.size();
}

size_t MusicRunRegistry::stop(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  for (auto& [id, chain] : chains_) chain.cancel->cancel();
  ended_.wait_for(lock, bound, [this] { return chains_.empty(); });
  return chains_.size();
}

MusicRunRegistry& music_run_registry(server::AppState& state) { return *registry_handle(state); }

bool start_music_video_run(server::AppState& state, asio::any_io_executor executor, RunStart start) {
  // A run writes every row under the account it carries: one that names none is not started.
  if (start.account_id <= 0) {
    log::err("[MusicVideo] production run of " + start.job_id + " names no account; not started");
    return false;
  }
  auto registry = registry_handle(state);
  auto cancel = registry->enter(start.job_id, start.account_id, /*new_chain=*/true);
  if (!cancel) return false;
  asio::co_spawn(executor,
                 run_member(state, registry, std::move(start), cancel, std::chrono::milliseconds(0)),
                 asio::detached);
  return true;
}

asio::awaitable<bool> schedule_successor(RunContext& ctx, std::chrono::milliseconds delay,
                                         nlohmann::json request, nlohmann::json plan) {
  // Stored before the successor is registered: a node stopped in the gap, or during the successor,
  // is restarted by the project's report with only `resume_existing` and reads the rest from here.
  if (!ctx.record.is_object()) ctx.record = nlohmann::json::object();
  ctx.record["production_request"] = successor_production_request(ctx.request, request);
  co_await ctx.save();
  auto registry = registry_handle(ctx.state);
  auto cancel = registry->enter(ctx.job_id, ctx.account_id, /*new_chain=*/false);
  if (!cancel) co_return false;
  RunStart next{ctx.account_id, ctx.job_id, std::move(request), std::move(plan)};
  asio::co_spawn(co_await asio::this_coro::executor,
                 run_member(ctx.state, registry, std::move(next), cancel, delay), asio::detached);
  co_return true;
}

bool music_run_is_live(server::AppState& state, const std::string& job_id) {
  const auto registry = state.music_runs.snapshot();
  return registry && registry->is_live(job_id);
}

size_t cancel_music_runs_for_stop(server::AppState& state, std::chrono::milliseconds bound) {
  const auto registry = state.music_runs.snapshot();
  return registry ? registry->stop(bound) : 0;
}

}  // namespace sivo::media::music
