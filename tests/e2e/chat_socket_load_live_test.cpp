// Many chat sessions at once against the node with the tiny model: every turn ends with exactly
// one "done", no session hears of another's conversation, and every conversation holds only its
// own session's words. The engine is held to replies of a word or two, so the run's time bound is
// derived from one turn measured alone on this machine: the chat lane has one slot, and turns
// take it one after another. The throughput figures of full-length replies are the load
// benchmark's.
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
    // Turns queue for the one slot; four times the serial time covers a loaded machine, and the
    // floor covers a single turn measured on a moment of quiet.
    const int turns = sessions * turns_per_session;
    const auto bound = std::max<std::chrono::milliseconds>(*single * turns * 4 + 20s, 60s);
    const LoadReport report = run_load({sessions, turns_per_session, bound});
    log::out(report.figures_line() + " single_turn_ms=" + std::to_string(single->count()) +
             " bound_ms=" + std::to_string(bound.count()));
    for (const auto& fault : report.faults) ADD_FAILURE() << fault;
    EXPECT_EQ(report.completed, turns);
    EXPECT_LT(report.total_ms, bound.count());
  }
};

// A few sessions first: a fault of sessions taking turns side by side shows here quickly.
TEST_F(ChatSocketLoad, FourSessionsAtOnceEachGetEveryTurnAnswered) { run_checked(4, 2); }

TEST_F(ChatSocketLoad, FiftySessionsChatAtOnceAndNoTurnIsLostOrCrossesOver) { run_checked(50, 2); }

}  // namespace
}  // namespace sivo::e2e
