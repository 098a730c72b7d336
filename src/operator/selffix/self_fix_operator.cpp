#include "operator/selffix/self_fix_operator.h"

#include <fmt/format.h>
#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>

#include "core/text.h"
#include "operator/entry/operator_run.h"
#include "operator/selffix/incident_ledger.h"
#include "lanes/lane_runtime_state.h"
#include "server/app_state.h"
#include "server/auth/crypto_kit.h"

namespace sivo::operator_::selffix {

namespace {

constexpr size_t kFixerStackBytes = 16777216;

struct FixerThread {
  server::AppState* state = nullptr;
  OperatorRunRequest request;
  std::optional<OperatorResult> result;
  std::string error;
};

void* fixer_main(void* arg) {
  auto* job = static_cast<FixerThread*>(arg);
  std::optional<boost::asio::io_context> runtime;
  try {
    runtime.emplace(1);
  } catch (const std::exception& e) {
    job->error = std::string("self-fix runtime build failed: ") + e.what();
    return nullptr;
  }
  try {
    boost::asio::co_spawn(*runtime, start_operator_run(*job->state, std::move(job->request)),
                          [job](std::exception_ptr failed, OperatorResult result) {
                            if (failed)
                              job->error = "self-fix operator thread panicked";
                            else
                              job->result = std::move(result);
                          });
    runtime->run();
    if (!job->result && job->error.empty()) job->error = "self-fix operator thread panicked";
  } catch (...) {
    job->error = "self-fix operator thread panicked";
  }
  return nullptr;
}

}  // namespace

std::string self_fix_operator_request(const std::string& prompt, const std::filesystem::path& worktree) {
  return fmt::format(
      "{}\n\nSELF-FIX EXECUTION MODE:\n- You are running inside an isolated git worktree: {}\n- Edit ONLY that "
      "worktree.\n- Do not commit, push, merge, or touch the live checkout.\n- Stop after applying the smallest "
      "candidate fix; the harness will run red/green, full tests, anti-silence checks, and P3 held-out gates.",
      prompt, worktree.string());
}

std::optional<std::string> run_self_fix_operator(const SelfFixFixerContext& context,
                                                 const std::filesystem::path& worktree, const std::string& prompt) {
  if (!context.db || !context.app_state ||
      !may_attempt_self_fix(*context.db, context.incident_id, context.max_attempts))
    return fmt::format("max self-fix attempts reached for incident {}", context.incident_id);
  std::unique_lock held(context.app_state->self_fix_operator, std::try_to_lock);
  if (!held.owns_lock()) return "self-fix already running; nested self-fix is blocked by the global mutex";
  const std::string path = worktree.string();
  if (!text::is_valid_utf8(path)) return "non-utf8 worktree path: " + path;

  FixerThread job;
  job.state = context.app_state;
  job.request.account_id = kOwnerAccountId;
  job.request.origin = RunOrigin::owner;
  job.request.request = self_fix_operator_request(prompt, worktree);
  job.request.worktree_path = path;
  job.request.session_id = "self-fix-" + server::auth::uuid_v4_simple();
  job.request.llama_port = context.app_state->lanes ? context.app_state->lanes->ports.operator_lane : 0;
  job.request.server_port = context.app_state->port;

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kFixerStackBytes);
  pthread_t thread;
  const int started = pthread_create(&thread, &attr, fixer_main, &job);
  pthread_attr_destroy(&attr);
  if (started != 0) return fmt::format("self-fix operator thread spawn failed: {}", std::strerror(started));
  // The kernel keeps 15 characters of a thread's name; a longer one is refused and the thread
  // would stay unnamed.
  pthread_setname_np(thread, "sivo-selffix-op");
  pthread_join(thread, nullptr);
  if (!job.error.empty()) return job.error;
  if (job.result->status != "done")
    std::fprintf(stderr, "[self_evolution] fixer ran with advisory status=%s (harness will verify): %s\n",
                 job.result->status.c_str(), text::utf8_prefix_chars(job.result->summary, 300).c_str());
  return std::nullopt;
}

}  // namespace sivo::operator_::selffix
