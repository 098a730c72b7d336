#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/swarm/routes.h"

namespace sivo::api::swarm_routes {
namespace {

using nlohmann::json;

db::SwarmJob job_with(std::vector<db::SwarmEvent> events, std::string status = "running") {
  db::SwarmJob job;
  job.id = 3;
  job.prompt = "  build a page  ";
  job.status = std::move(status);
  job.events = std::move(events);
  return job;
}

TEST(JobEventFeed, PagesFollowTheCursor) {
  std::vector<db::SwarmEvent> events;
  for (const char* type : {"start", "done", "error", "workflow_started", "start"})
    events.push_back({"coder", type, "d", "1"});
  const db::SwarmJob job = job_with(events);
  struct Case {
    uint64_t after, limit;
    std::vector<uint64_t> seqs;
    uint64_t last;
    bool more;
  };
  for (const auto& c : std::vector<Case>{{0, 2, {1, 2}, 2, true},
                                         {2, 10, {3, 4, 5}, 5, false},
                                         {5, 10, {}, 5, false},
                                         {9, 10, {}, 9, false},
                                         {0, 0, {1}, 1, true},
                                         {0, 5000, {1, 2, 3, 4, 5}, 5, false}}) {
    const json page = job_event_page(job, c.after, c.limit);
    std::vector<uint64_t> seqs;
    for (const auto& e : page["events"]) seqs.push_back(e["seq"]);
    EXPECT_EQ(seqs, c.seqs) << c.after << "/" << c.limit;
    EXPECT_EQ(page["last_seq"], c.last);
    EXPECT_EQ(page["last_returned_seq"], c.last);
    EXPECT_EQ(page["has_more"], c.more);
    EXPECT_EQ(page["tail"], 5);
  }
  const json all = job_event_page(job, 0, 10);
  EXPECT_EQ(all["events"][0]["payload"]["type"], "swarm_step");
  EXPECT_EQ(all["events"][1]["payload"]["type"], "swarm_agent_done");
  EXPECT_EQ(all["events"][2]["payload"]["type"], "swarm_failed");
  EXPECT_EQ(all["events"][3]["payload"]["type"], "workflow_started");
  EXPECT_EQ(all["terminal_seq"], nullptr);
  EXPECT_EQ(job_event_page(job_with(events, "Completed"), 0, 10)["terminal_seq"], 5);
}

TEST(JobChatTranscript, GoalEventsAndStatusLine) {
  const json queued = job_chat_transcript(job_with({}, "queued"), 24000, 220);
  ASSERT_EQ(queued["messages"].size(), 2u);
  EXPECT_EQ(queued["messages"][0], (json{{"role", "user"}, {"agent", "you"}, {"content", "build a page"}}));
  EXPECT_EQ(queued["messages"][1]["content"], "Build queued\u2026");

  const json answered =
      job_chat_transcript(job_with({{"coder", "start", "   ", "1"},
                                    {"coder", "done", R"({"summary":"made it","message":"m"})", "2"},
                                    {"tester", "error", R"({"summary":3,"message":"broke"})", "3"},
                                    {"x", "note", "[1,2]", "4"}}),
                          24000, 220);
  const json& m = answered["messages"];
  ASSERT_EQ(m.size(), 4u) << m;
  EXPECT_EQ(m[1]["content"], "made it");
  EXPECT_EQ(m[2]["role"], "system");
  EXPECT_EQ(m[2]["content"], "broke");
  EXPECT_EQ(m[3]["content"], "[1,2]");

  const json only_error =
      job_chat_transcript(job_with({{"tester", "error", "bad", "1"}}, "failed"), 24000, 220);
  EXPECT_EQ(only_error["messages"].back()["content"], "Build failed.");
  // The limit counts events looked at, empty ones included.
  const json limited =
      job_chat_transcript(job_with({{"a", "start", "", "1"}, {"a", "done", "text", "2"}}), 24000, 1);
  EXPECT_EQ(limited["messages"].back()["agent"], "operator");

  const std::string long_text(300, 'x');
  EXPECT_EQ(job_chat_transcript(job_with({{"a", "done", long_text, "1"}}), 0, 220)["messages"][1]["content"],
            std::string(200, 'x') + "\u2026");
  EXPECT_EQ(
      job_chat_transcript(job_with({{"a", "done", long_text, "1"}}), 24000, 220)["messages"][1]["content"],
      long_text);
  EXPECT_EQ(
      job_chat_transcript(job_with({{"a", "done", long_text, "1"}}), 250, 220)["messages"][1]["content"],
      std::string(250, 'x') + "\u2026");
}

}  // namespace
}  // namespace sivo::api::swarm_routes
