// Many chat sessions at once against the node with the tiny model: every turn ends with exactly
// one "done", no session hears of another's conversation, and every conversation holds only its
// own session's words. The engine is held to replies of a word or two. How long the run takes is
// no check here (a loaded machine takes longer); the run's bound only ends a run that hangs. The
// load benchmark (bench/chat_socket_load_bench.cpp) has the figures: the run's time, turns a
// minute and one turn alone.
#include <gtest/gtest.h>

#include "chat_socket_load.h"
#include "core/log.h"

namespace sivo::e2e {
namespace {

using namespace std::chrono_literals;

class ChatSocketLoad : public ChatSocketLoadNode {
 protected:
  static void SetUpTestSuite() {
    engine_extra_args_ = {"--grammar", R"(root ::= "ok")"};
    ChatSocketNode::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    ChatSocketNode::TearDownTestSuite();
    engine_extra_args_.clear();
  }

  static void run_checked(int sessions, int turns_per_session) {
    const auto single = single_turn(60s);
    ASSERT_TRUE(single) << "one turn alone got no done\n" << node_->output();
    // A hang guard inside the test's own time limit (600 s a case), far above what the turns
    // take even on a loaded machine.
    const int turns = sessions * turns_per_session;
    const LoadReport report = run_load({sessions, turns_per_session, 8min});
    log::out(report.figures_line() + " single_turn_ms=" + std::to_string(single->count()));
    for (const auto& fault : report.faults) ADD_FAILURE() << fault;
    EXPECT_EQ(report.completed, turns);
  }
};

// A few sessions first: a fault of sessions taking turns side by side shows here quickly.
TEST_F(ChatSocketLoad, FourSessionsAtOnceEachGetEveryTurnAnswered) { run_checked(4, 2); }

TEST_F(ChatSocketLoad, FiftySessionsChatAtOnceAndNoTurnIsLostOrCrossesOver) { run_checked(50, 2); }

}  // namespace
}  // namespace sivo::e2e
