// Event feed figures: one job of 1,000 events in the job table, polled by cursor the way the swarm
// page and a following device poll it (look the job up under the table's lock, read its record,
// build the page, write the JSON answer); prints polls per second for pages of 100 events from the
// start to the end, and for an empty page at the end (an idle poller).
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>

#include "api/swarm/routes.h"
#include "core/json.h"
#include "db/stores/shared_records.h"
#include "server/guarded.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

double polls_per_second(sivo::server::Guarded<std::map<uint64_t, json>>& table, bool at_end) {
  const auto started = Clock::now();
  size_t polls = 0;
  size_t bytes = 0;
  while (Clock::now() - started < std::chrono::seconds(2)) {
    for (uint64_t after = at_end ? 1000 : 0; after <= 1000; after += 100) {
      const auto job = table.read([](const auto& jobs) { return sivo::db::swarm_job_from_json(jobs.at(1)); });
      bytes += sivo::dump_json(sivo::api::swarm_routes::job_event_page(*job, after, 100)).size();
      ++polls;
      if (at_end) break;
    }
  }
  const double secs = std::chrono::duration<double>(Clock::now() - started).count();
  std::printf("  (%zu answer bytes)\n", bytes / std::max<size_t>(polls, 1));
  return static_cast<double>(polls) / secs;
}

}  // namespace

int main() {
  sivo::db::SwarmJob job;
  job.id = 1;
  job.pipeline = "workflow";
  job.prompt = "a task";
  job.status = "done";
  job.created_at = "1700000000";
  for (int i = 0; i < 1000; ++i)
    job.events.push_back(
        {"reviewer", i % 2 ? "workflow_branch_done" : "workflow_branch_start",
         json{{"agent", "reviewer"}, {"branch_id", "b"}, {"data", std::string(300, 'x')}, {"type", "t"}}
             .dump(),
         "1700000001"});
  sivo::server::Guarded<std::map<uint64_t, json>> table;
  table.write([&](auto& jobs) { jobs[1] = sivo::db::swarm_job_to_json(job); });
  std::printf("swarm event feed, one job of 1000 events:\n");
  std::printf("  pages of 100 from the start: %.0f polls/s\n", polls_per_second(table, false));
  std::printf("  the empty page at the end: %.0f polls/s\n", polls_per_second(table, true));
  return 0;
}
