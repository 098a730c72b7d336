// The memory judge lane on the real engine with the tiny test model: our child on its port with
// a per-launch key answers the judge's requests, but its random words are no judgment, so the
// triage falls back to the fixed rules.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/log.h"
#include "db/memory/memory_inbox.h"
#include "lanes/testing/llama_assets.h"
#include "memory/inbox_triage.h"
#include "memory/memory_judge.h"
#include "memory/testing/standin_lanes.h"

namespace sivo::memory {
namespace {

class RealJudgeLane : public testing::StandinLanesTest {
 protected:
  void SetUp() override {
    StandinLanesTest::SetUp();
    env_.set("SIVO_LLAMA_SERVER_BIN", lanes::lane_assets::llama_server_for_tests().string());
    env_.set("SIVO_MEMORY_GGUF", lanes::lane_assets::tiny_model_for_tests().string());
  }
};

TEST_F(RealJudgeLane, TinyModelGivesNoJudgmentAndTheFixedRulesDecide) {
  SIVO_REQUIRE_LLAMA_ASSETS();
  const LibrarianServices s = services();
  auto answer = ask_memory_judge(s, "agent: general\n\nfile memory:\nmy cat is called Tom\n->", 16);
  ASSERT_TRUE(answer) << "the judge lane answers with our key";
  EXPECT_FALSE(parse_memory_judgment(*answer, "user")) << *answer;
  bool ours = false;
  for (const auto& st : lanes_->lane_statuses()) ours = ours || (st.port == judge_port_ && st.pid);
  EXPECT_TRUE(ours);

  const int64_t chatter = db::add_memory_inbox_item(*db_, "user", "ok", {}, {}).value();
  const int64_t pending = db::add_memory_inbox_item(*db_, "user", "my sister lives in Leeds", {}, {}).value();
  const int64_t kept = db::add_memory_inbox_item(*db_, "user", "my sister lives in Leeds since May", {}, {}).value();
  const InboxTriageCounts counts = triage_memory_inbox(s);
  EXPECT_EQ(counts.kept, 1u);
  EXPECT_EQ(counts.dropped, 1u);
  auto status = [&](int64_t id) {
    return db::testing::query_text(*db_, fmt::format("SELECT status FROM memory_inbox WHERE id = {}", id));
  };
  EXPECT_EQ(status(chatter), "dropped");
  EXPECT_EQ(status(pending), "pending");
  EXPECT_EQ(status(kept), "kept");
  // Items the judge gave no judgment on stay on offer for a later run.
  EXPECT_EQ(db::list_pending_inbox_items(*db_, 40, true).size(), 1u);
}

}  // namespace
}  // namespace sivo::memory
