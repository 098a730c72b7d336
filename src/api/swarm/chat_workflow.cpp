#include "api/swarm/chat_workflow.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <mutex>

#include "chat/state/chat_state.h"
#include "core/text.h"
#include "operator/door/jobs.h"
#include "server/app_state.h"
#include "swarm/workflow/workflow_job.h"

namespace sivo::api::swarm_routes {

namespace asio = boost::asio;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kPrefix = "/workflow ";

// Messages the run made that the turn has not relayed yet; filled from the run's threads.
struct Relay {
  std::mutex mutex;
  std::deque<swarm::WorkflowEventMessage> waiting;
  bool finished = false;
  std::optional<swarm::WorkflowOutcome> outcome;
};

ordered_json event_frame(const swarm::WorkflowEventMessage& m, int64_t job_id) {
  ordered_json frame;
  frame["type"] = "workflow_event";
  frame["event_type"] = m.event_type;
  frame["branch_id"] = m.branch_id ? ordered_json(*m.branch_id) : ordered_json(nullptr);
  frame["agent"] = m.agent ? ordered_json(*m.agent) : ordered_json(nullptr);
  frame["data"] = m.data;
  frame["job_id"] = job_id;
  return frame;
}

asio::awaitable<std::optional<chat::TurnWorkflowReply>> run_command(server::AppState& state,
                                                                    RequestContext ctx, std::string message,
                                                                    chat::TurnWebEventSend send) {
  if (!message.starts_with(kPrefix)) co_return std::nullopt;
  const std::string task(text::trim(std::string_view(message).substr(kPrefix.size())));
  if (task.empty())
    co_return chat::TurnWorkflowReply{"Usage: /workflow <task to fan out and synthesize>", nullptr};
  const json request{{"pattern", "fan_out_synthesize"}, {"task", task}, {"n", 3}};
  auto parsed = swarm::parse_workflow_branches(request, task);
  if (auto* error = std::get_if<std::string>(&parsed))
    co_return chat::TurnWorkflowReply{"I could not start the workflow: " + *error, nullptr};
  swarm::WorkflowRequest run;
  run.goal = task;
  run.branches = std::get<std::vector<swarm::WorkflowBranch>>(std::move(parsed));
  const int64_t id = swarm::start_workflow_job(state, task, run.branches.size(), ctx.account_id);
  const std::string url = operator_::job_page_url(static_cast<uint64_t>(id));

  ordered_json status;
  status["type"] = "workflow_status";
  status["content"] = "Running workflow.";
  status["auto_routed"] = false;
  status["job_id"] = id;
  status["pipeline"] = "workflow";
  status["rarerorid_url"] = url;
  // Every frame is a named value before it is awaited: a temporary inside an awaited expression
  // is destroyed twice by this compiler.
  const bool status_sent = co_await send(status);
  ordered_json created;
  created["type"] = "job_created";
  created["job_id"] = id;
  created["pipeline"] = "workflow";
  created["goal"] = task;
  created["rarerorid_url"] = url;
  created["auto_routed"] = false;
  bool client_here = status_sent;
  if (client_here) client_here = co_await send(created);
  const swarm::WorkflowEventMessage started{"workflow_started", task, std::nullopt, "workflow"};
  const ordered_json started_frame = event_frame(started, id);
  if (client_here) client_here = co_await send(started_frame);

  // The run goes on beside the relay, which sends what it made as it comes, then what is left.
  auto relay = std::make_shared<Relay>();
  const auto executor = co_await asio::this_coro::executor;
  swarm::WorkflowEventSink sink = [relay](swarm::WorkflowEventMessage m) {
    std::lock_guard lock(relay->mutex);
    relay->waiting.push_back(std::move(m));
  };
  asio::co_spawn(executor, swarm::run_workflow_job(state, id, std::move(run), ctx.account_id, sink),
                 [relay](std::exception_ptr, swarm::WorkflowOutcome outcome) {
                   std::lock_guard lock(relay->mutex);
                   relay->outcome = std::move(outcome);
                   relay->finished = true;
                 });
  asio::steady_timer tick(executor);
  for (;;) {
    std::deque<swarm::WorkflowEventMessage> batch;
    bool finished = false;
    {
      std::lock_guard lock(relay->mutex);
      batch.swap(relay->waiting);
      finished = relay->finished;
    }
    for (const auto& m : batch) {
      const ordered_json frame = event_frame(m, id);
      if (client_here) client_here = co_await send(frame);
    }
    if (finished && batch.empty()) break;
    if (!batch.empty()) continue;
    tick.expires_after(std::chrono::milliseconds(50));
    auto waiting = tick.async_wait(asio::use_awaitable);
    co_await std::move(waiting);
  }
  const swarm::WorkflowOutcome outcome =
      relay->outcome.value_or(swarm::WorkflowOutcome{"completed_with_issues", {}, "", "", 1});
  json done_data = swarm::workflow_outcome_json(outcome, id);
  done_data["type"] = "workflow_done";
  const swarm::WorkflowEventMessage finished{"workflow_done", done_data.dump(), std::nullopt, "workflow"};
  const ordered_json finished_frame = event_frame(finished, id);
  if (client_here) co_await send(finished_frame);
  json workflow{{"status", outcome.status},
                {"job_id", id},
                {"pipeline", "workflow"},
                {"auto_routed", false},
                {"concurrency_limit", outcome.concurrency_limit},
                {"branch_results", swarm::branch_results_json(outcome.branch_results)},
                {"synthesis", outcome.synthesis},
                {"rarerorid_url", url}};
  co_return chat::TurnWorkflowReply{
      fmt::format("Workflow complete. [Open in Rarerorid]({}) to inspect the branch events.\n\n{}", url,
                  outcome.synthesis),
      std::move(workflow)};
}

}  // namespace

void install_chat_workflow(server::AppState& state) {
  server::AppState* held = &state;
  chat::chat_state(state).turns->run_workflow_command = [held](RequestContext ctx, std::string message,
                                                               chat::TurnWebEventSend send) {
    return run_command(*held, std::move(ctx), std::move(message), std::move(send));
  };
}

}  // namespace sivo::api::swarm_routes
