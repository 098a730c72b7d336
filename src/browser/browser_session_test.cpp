// The browser session's time limits and claim, read on the clock it is given. A small shell script
// stands in for the Node helper: it speaks the helper's line protocol (a ready line, then one reply
// a command) and, unlike a real browser, can be told to leave one step unanswered.
#include "browser/browser_session.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <future>
#include <thread>

#include "core/testing/temp_dir.h"
#include "core/testing/write_file.h"
#include "core/time.h"

namespace sivo::browser {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Answers every command with the page it "read", never answers a wait_for, ends at close.
constexpr const char* kStandInHelper = R"(#!/bin/sh
echo $$ > "$0.pid"
echo '{"ready":true,"engine":"stand-in"}'
while read -r line; do
  case "$line" in
    *'"op":"close"'*) exit 0 ;;
    *'"op":"wait_for"'*) ;;
    *) echo '{"ok":true,"page_id":"page-1"}' ;;
  esac
done
)";

struct StandInSession {
  sivo::testing::TempDir dir;
  ManualClock clock;
  fs::path helper = [this] {
    const auto path = sivo::testing::write_file(dir.path() / "stand-in-node", kStandInHelper);
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }();
  BrowserSession session{[this] {
                           BrowserSessionSettings s;
                           s.node = helper;
                           s.temp_root = dir.path();
                           s.profile_dir = dir.path() / "profile";
                           s.headless = true;
                           return s;
                         }(),
                         clock};
  // Ends the stand-in, so a call waiting on it returns.
  void kill_helper() {
    int pid = 0;
    std::ifstream(helper.string() + ".pid") >> pid;
    if (pid > 0) ::kill(pid, SIGKILL);
  }
};

TEST(BrowserSession, AnotherJobsClaimLapsesOnTheNodesClock) {
  StandInSession f;
  const auto read = f.session.call("job-a", json{{"op", "read"}});
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ((*read)["page_id"], "page-1");
  EXPECT_EQ(f.session.acting_refusal("job-a"), std::nullopt) << "the job that read the page may act";
  struct Step {
    std::chrono::seconds later;
    const char* refusal_start;
  } steps[] = {
      {std::chrono::seconds(0),
       "the browser is being used by another job right now, and is free again in 120s"},
      {std::chrono::seconds(119),
       "the browser is being used by another job right now, and is free again in 1s"},
      // The claim has lapsed: the other job may use the browser, once it has read the page itself.
      {std::chrono::seconds(1), "this run has not read the page yet"},
  };
  for (const auto& step : steps) {
    f.clock.advance(step.later);
    const auto refusal = f.session.acting_refusal("job-b");
    ASSERT_TRUE(refusal) << step.refusal_start;
    EXPECT_TRUE(refusal->starts_with(step.refusal_start)) << *refusal;
  }
}

TEST(BrowserSession, AStepThatNeverAnswersEndsWhenTheNodesClockPassesTheLimit) {
  StandInSession f;
  // The helper is up (its ready line read) before the clock starts to move.
  ASSERT_TRUE(f.session.call("job-a", json{{"op", "read"}}));
  auto waiting = std::async(std::launch::async, [&f] {
    return f.session.call("job-a", json{{"op", "wait_for"}, {"selector", "#done"}});
  });
  // Hours on the node's clock pass in moments of real time; the reply limit is 90 s.
  for (int i = 0; i < 200 && waiting.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready;
       ++i)
    f.clock.advance(std::chrono::seconds(30));
  if (waiting.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    f.kill_helper();
    FAIL() << "the reply limit was not read on the session's clock";
  }
  const auto reply = waiting.get();
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ((*reply)["effect_unknown"], true) << reply->dump();
  EXPECT_TRUE((*reply)["error"].get<std::string>().starts_with("the browser did not answer within 90s"))
      << reply->dump();
  EXPECT_FALSE(f.session.running()) << "the helper that never answered was closed";
  const auto refusal = f.session.acting_refusal("job-a");
  ASSERT_TRUE(refusal);
  EXPECT_TRUE(refusal->starts_with("the last step (wait_for on \"#done\") never answered")) << *refusal;
}

}  // namespace
}  // namespace sivo::browser
