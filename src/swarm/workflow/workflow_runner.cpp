#include "swarm/workflow/workflow_runner.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <set>

#include "core/env_table.h"
#include "core/text.h"
#include "lanes/gpu_lanes.h"
#include "lanes/lane_runtime_state.h"
#include "server/app_state.h"
#include "swarm/jobs/role_prompt.h"
#include "swarm/jobs/swarm_model_call.h"

namespace sivo::swarm {

namespace asio = boost::asio;
using nlohmann::json;

std::chrono::seconds workflow_llm_timeout_secs(const Env& env) {
  return env::seconds(env, "SIVO_WORKFLOW_LLM_TIMEOUT_SECS");
}

uint64_t count_running_lane_gpus(server::AppState& state) {
  const std::set<uint32_t> gpus = state.lanes->gpu_lanes.read([](const std::vector<lanes::GpuLane>& lanes) {
    std::set<uint32_t> out;
    for (const auto& lane : lanes)
      if (lane.status == "running" && lane.gpu_idx) out.insert(*lane.gpu_idx);
    return out;
  });
  return gpus.empty() ? 1 : gpus.size();
}

uint64_t workflow_concurrency_limit(uint64_t lanes, std::optional<uint64_t> requested, size_t branches) {
  uint64_t limit = std::max<uint64_t>(lanes, 1);
  if (requested && *requested > 0) limit = std::min(limit, *requested);
  limit = std::min<uint64_t>(limit, branches);
  return std::max<uint64_t>(limit, 1);
}

std::string build_branch_synthesis_prompt(std::string_view goal,
                                          const std::vector<WorkflowBranchResult>& results) {
  std::string out = fmt::format(
      "Synthesize these workflow branch results into one deterministic final answer.\nGoal: {}\n\nRules:\n"
      "- Preserve disagreements, failures, and uncertainty.\n- Do not claim failed branches succeeded.\n"
      "- Prefer concrete next actions over vague summaries.\n",
      goal);
  for (size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    out += fmt::format("\n--- Branch {}: {} ({}, status: {}) ---\n{}\n", i + 1, r.id, r.agent, r.status,
                       r.output);
  }
  return out;
}

std::string synthesis_fallback_text(std::string_view goal, const std::vector<WorkflowBranchResult>& results) {
  std::string out = fmt::format(
      "Workflow synthesis fallback for goal: {}\n\nThe synthesis model returned no text, so Sivo preserved "
      "the "
      "branch outputs directly.\n",
      goal);
  for (const auto& r : results) {
    // The first 80 words, split at any run of white space and joined with single blanks.
    std::string joined;
    size_t words = 0;
    bool in_word = false;
    for (const char c : r.output) {
      const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
      if (blank) {
        in_word = false;
        continue;
      }
      if (!in_word) {
        if (words == 80) break;
        if (words > 0) joined += ' ';
        ++words;
        in_word = true;
      }
      joined += c;
    }
    out += fmt::format("\n- Branch `{}` ({}, status: {}): {}\n", r.id, r.agent, r.status, joined);
  }
  return out;
}

namespace {

SwarmModelCall role_call(std::string_view role, std::string_view goal, std::string user, uint16_t port,
                         int64_t account) {
  SwarmModelCall call;
  call.messages = json::array({json{{"role", "system"}, {"content", build_swarm_role_prompt(role, goal)}},
                               json{{"role", "user"}, {"content", std::move(user)}}});
  call.lane_port = port;
  call.account_id = account;
  return call;
}

asio::awaitable<WorkflowBranchResult> run_workflow_branch(server::AppState* state, WorkflowBranch branch,
                                                          uint16_t port, int64_t account,
                                                          WorkflowEventSink sink) {
  auto calling =
      call_swarm_model_within(*state, role_call(branch.agent, branch.prompt, branch.prompt, port, account),
                              workflow_llm_timeout_secs(ProcessEnv::instance()));
  const std::optional<Result<std::string>> answer = co_await std::move(calling);
  WorkflowBranchResult result{branch.id, branch.agent, "error", ""};
  if (!answer)
    result.output = "Workflow branch timed out.";
  else if (!*answer)
    result.output = answer->error().message;
  else if (text::trim(**answer).empty())
    result.output = "Workflow branch returned empty output.";
  else {
    result.status = "done";
    result.output = **answer;
  }
  if (sink)
    sink({result.status == "done" ? "workflow_branch_done" : "workflow_branch_error", result.output,
          branch.id, branch.agent});
  co_return result;
}

using BranchDone = asio::experimental::concurrent_channel<void(
    boost::system::error_code, size_t, std::shared_ptr<WorkflowBranchResult>, std::string)>;

}  // namespace

asio::awaitable<WorkflowOutcome> run_workflow(server::AppState& state, WorkflowRequest request,
                                              WorkflowEventSink sink, uint64_t lane_count, uint16_t port,
                                              int64_t account_id) {
  auto send = [&sink](WorkflowEventMessage m) {
    if (sink) sink(std::move(m));
  };
  WorkflowOutcome outcome;
  outcome.concurrency_limit =
      workflow_concurrency_limit(lane_count, request.max_concurrency, request.branches.size());
  const auto executor = co_await asio::this_coro::executor;
  const size_t width = outcome.concurrency_limit;
  for (size_t start = 0, wave = 1; start < request.branches.size(); start += width, ++wave) {
    send({"workflow_wave_start", fmt::format("Starting workflow wave {}", wave), std::nullopt, "workflow"});
    const size_t end = std::min(start + width, request.branches.size());
    auto done = std::make_shared<BranchDone>(executor, end - start);
    for (size_t i = start; i < end; ++i) {
      const WorkflowBranch& branch = request.branches[i];
      send({"workflow_branch_start", branch.prompt, branch.id, branch.agent});
      asio::co_spawn(executor, run_workflow_branch(&state, branch, port, account_id, sink),
                     [done, i](std::exception_ptr thrown, WorkflowBranchResult result) {
                       std::string failure;
                       if (thrown) {
                         try {
                           std::rethrow_exception(thrown);
                         } catch (const std::exception& e) {
                           failure = e.what();
                         } catch (...) {
                           failure = "unknown failure";
                         }
                       }
                       (void)done->try_send(
                           boost::system::error_code{}, i,
                           thrown ? nullptr : std::make_shared<WorkflowBranchResult>(std::move(result)),
                           failure);
                     });
    }
    // The branches are waited for one after another in branch order (a branch that ended early
    // is held until its turn), and every branch of the wave before the next wave starts.
    struct Ended {
      std::shared_ptr<WorkflowBranchResult> result;
      std::string failure;
    };
    std::vector<std::optional<Ended>> ended(end - start);
    bool closed = false;
    for (size_t n = start; n < end && !closed; ++n) {
      while (!ended[n - start]) {
        auto receiving = done->async_receive(asio::as_tuple(asio::use_awaitable));
        auto [ec, index, result, failure] = co_await std::move(receiving);
        if (ec) {
          closed = true;
          break;
        }
        ended[index - start] = Ended{std::move(result), std::move(failure)};
      }
      if (closed) break;
      Ended& e = *ended[n - start];
      if (e.result) {
        outcome.branch_results.push_back(std::move(*e.result));
        continue;
      }
      const std::string message = "Workflow branch panicked: " + e.failure;
      send({"workflow_branch_error", message, "unknown", "unknown"});
      outcome.branch_results.push_back(WorkflowBranchResult{"unknown", "unknown", "error", message});
    }
  }

  outcome.synthesis_prompt = build_branch_synthesis_prompt(request.goal, outcome.branch_results);
  send({"workflow_synthesis_start", outcome.synthesis_prompt, std::nullopt, "summarizer"});
  auto synthesizing = call_swarm_model_within(
      state, role_call("summarizer", request.goal, outcome.synthesis_prompt, port, account_id),
      workflow_llm_timeout_secs(ProcessEnv::instance()));
  const std::optional<Result<std::string>> synthesis = co_await std::move(synthesizing);
  if (!synthesis)
    outcome.synthesis = "Synthesis failed: Synthesis timed out.";
  else if (!*synthesis)
    outcome.synthesis = "Synthesis failed: " + synthesis->error().message;
  else
    outcome.synthesis = std::string(text::trim(**synthesis));
  if (outcome.synthesis.empty())
    outcome.synthesis = synthesis_fallback_text(request.goal, outcome.branch_results);
  send({"workflow_synthesis_done", outcome.synthesis, std::nullopt, "summarizer"});
  const bool any_error = std::any_of(outcome.branch_results.begin(), outcome.branch_results.end(),
                                     [](const auto& r) { return r.status == "error"; });
  outcome.status =
      any_error || outcome.synthesis.starts_with("Synthesis failed:") ? "completed_with_issues" : "done";
  co_return outcome;
}

}  // namespace sivo::swarm
