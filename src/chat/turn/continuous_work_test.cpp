#include "chat/turn/continuous_work.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <deque>
#include <fstream>
#include <thread>

#include "core/testing/temp_dir.h"

namespace sivo::chat {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using sivo::testing::TempDir;

constexpr const char* kPausing =
    "Pausing the continuous work - you've sent a new message, so you're in charge again. Say 'keep going' to "
    "resume the loop.";
constexpr const char* kNoChangeStop =
    "Stopping the loop honestly: the last two passes did not change anything - more passes of the same would "
    "just burn the machine. Say the word if you want me back on it.";
constexpr const char* kNothingLeftStop =
    "Two honest passes in a row found nothing left to improve, so I'm stopping the loop here. Say the word "
    "if you "
    "want me back on it.";
constexpr const char* kSameFailureStop =
    "Stopping the loop honestly: two passes failed the same way, so repeating won't help. The failure is "
    "above.";

// One scripted pass: what it writes into the tracked page (nothing: the page stays) and its outcome.
struct Pass {
  std::optional<std::string> page;
  ContinuousPassOutcome outcome;
};

// A conversation, an artifacts root and the operator as a script; what the loop did is recorded.
struct LoopBench {
  TempDir root;
  int64_t last_user = 5;
  std::vector<json> newest;
  bool finished = false;
  std::deque<Pass> passes;
  std::optional<int64_t> speak_after_pass;  // the person's next message arrives after this pass
  std::vector<std::string> posted;
  std::vector<std::string> prompts;
  std::vector<std::string> sessions;
  std::vector<std::optional<std::string>> folders;
  std::vector<std::chrono::seconds> sleeps;
  int cleared = 0;

  LoopBench() { page("<html>v0</html>"); }
  void page(const std::string& text) {
    fs::create_directories(root.path() / "makeapage");
    std::ofstream(root.path() / "makeapage" / "index.html", std::ios::trunc) << text;
  }
  std::function<void()> on_sleep;  // told at each wait, before it is recorded
  ContinuousServices services();
  void run(bool resumed = true) {
    asio::io_context io;
    ContinuousLoop loop{9, "keep improving index.html until it shines", 5, resumed};
    auto done = asio::co_spawn(io, run_continuous_work_loop(loop, services()), asio::use_future);
    io.run();
    done.get();
  }
};

// The loop's conversation, folders and operator as the bench scripts them.
class ScriptedWork final : public ContinuousWork {
 public:
  explicit ScriptedWork(LoopBench& bench) : b_(bench) {}
  int64_t last_user_message_id() override { return b_.last_user; }
  std::vector<json> recent_messages(int64_t) override { return b_.newest; }
  bool finished_session_since(const std::string&) override { return b_.finished; }
  std::string database_now() override { return "2026-01-01 00:00:00"; }
  void post(const std::string& text) override { b_.posted.push_back(text); }
  void clear_mandate() override { ++b_.cleared; }
  std::vector<fs::path> artifacts_roots() override { return {b_.root.path()}; }
  asio::awaitable<ContinuousPassOutcome> run_pass(std::string session, std::string prompt,
                                                  std::optional<std::string> folder) override {
    b_.sessions.push_back(session);
    b_.prompts.push_back(prompt);
    b_.folders.push_back(folder);
    Pass next = b_.passes.empty() ? Pass{std::nullopt, {"", 0, "success"}} : b_.passes.front();
    if (!b_.passes.empty()) b_.passes.pop_front();
    if (next.page) b_.page(*next.page);
    if (b_.speak_after_pass && static_cast<int64_t>(b_.sessions.size()) == *b_.speak_after_pass)
      b_.last_user = 6;
    co_return next.outcome;
  }
  asio::awaitable<void> sleep(std::chrono::seconds d) override {
    if (b_.on_sleep) b_.on_sleep();
    b_.sleeps.push_back(d);
    co_return;
  }

 private:
  LoopBench& b_;
};

ContinuousServices LoopBench::services() {
  ContinuousServices s;
  s.work = std::make_shared<ScriptedWork>(*this);
  return s;
}

TEST(ContinuousWork, PassesRunUntilTwoChangeNothing) {
  LoopBench bench;
  bench.passes = {{"<html>v1</html>", {"Added a header. NEXT_PASS_FOCUS: the footer\nmore", 1, "success"}},
                  {std::nullopt, {"Nothing moved", 3, "success"}},
                  {std::nullopt, {"Still the same", 1, "success"}}};
  bench.run();
  EXPECT_EQ(bench.sessions, (std::vector<std::string>{"continuous_9_2", "continuous_9_3", "continuous_9_4"}));
  EXPECT_EQ(bench.posted, (std::vector<std::string>{"Pass 2: moved index.html forward.", kNoChangeStop}));
  ASSERT_EQ(bench.prompts.size(), 3u);
  EXPECT_NE(bench.prompts[1].find("The previous pass asked this one to focus on: the footer\n"),
            std::string::npos);
  EXPECT_EQ(bench.prompts[2].find("focus on"), std::string::npos) << "a focus is used once";
  EXPECT_NE(bench.prompts[2].find("NOTE: your LAST pass changed nothing"), std::string::npos);
  EXPECT_EQ(bench.sleeps, std::vector<std::chrono::seconds>{std::chrono::seconds(60)})
      << "one pause after the first unchanged pass, none before the stop";
  EXPECT_EQ(bench.folders[0], (bench.root.path() / "makeapage").string());
  EXPECT_EQ(bench.cleared, 1);
}

TEST(ContinuousWork, TheStopRulesOfTheSummary) {
  {
    LoopBench nothing_left;
    nothing_left.passes = {{"<html>a</html>", {"NOTHING_LEFT_TO_IMPROVE", 1, "success"}},
                           {"<html>b</html>", {"fixed a typo", 1, "success"}},
                           {"<html>c</html>", {"NOTHING_LEFT_TO_IMPROVE", 1, "success"}},
                           {"<html>d</html>", {"NOTHING_LEFT_TO_IMPROVE", 1, "success"}}};
    nothing_left.run();
    EXPECT_EQ(nothing_left.sessions.size(), 4u) << "a pass without the token resets the count";
    EXPECT_EQ(nothing_left.posted.back(), kNothingLeftStop);
  }
  {
    LoopBench failing;
    failing.passes = {{"<html>a</html>", {"build failed at step 3", 0, "error"}},
                      {"<html>b</html>", {"ok", 1, "success"}},
                      {"<html>c</html>", {"build failed at step 3", 0, "error"}},
                      {"<html>d</html>", {"build failed at step 14", 0, "error"}}};
    failing.run();
    EXPECT_EQ(failing.sessions.size(), 4u) << "a pass that did not fail in between resets the comparison";
    EXPECT_EQ(failing.posted.back(), kSameFailureStop);
  }
  {
    LoopBench waiting;
    waiting.passes = {{"<html>a</html>", {"WAIT_BEFORE_NEXT_PASS: 900s", 1, "success"}},
                      {"<html>b</html>", {"WAIT_BEFORE_NEXT_PASS: 30", 1, "success"}},
                      {"<html>c</html>", {"WAIT_BEFORE_NEXT_PASS: soon", 1, "success"}}};
    waiting.speak_after_pass = 3;
    waiting.run();
    EXPECT_EQ(waiting.sleeps,
              (std::vector<std::chrono::seconds>{std::chrono::seconds(600), std::chrono::seconds(30)}));
    const std::vector<std::string> expected{
        "Pass 2: moved index.html forward.",
        "Waiting 600s before the next pass - the work needs it, then I continue.",
        "Pass 3: moved index.html forward.", "Pass 4: moved index.html forward.", kPausing};
    EXPECT_EQ(waiting.posted, expected) << "the person's message is answered at the next pass's start";
  }
}

TEST(ContinuousWork, PassOneMustConcludeAndTheUserCanStopIt) {
  {
    LoopBench queued;
    queued.newest = {json{{"role", "assistant"}, {"content", "Queued behind job 3. I built nothing yet."}}};
    queued.passes = {{std::nullopt, {"", 0, "success"}}};
    // Pass 1 never concludes; the person then speaks during the wait: nothing is posted.
    int polls = 0;
    queued.on_sleep = [&] {
      if (++polls == 2) queued.last_user = 6;
    };
    asio::io_context io;
    auto done =
        asio::co_spawn(io, run_continuous_work_loop({9, "improve index.html", 5, false}, queued.services()),
                       asio::use_future);
    io.run();
    done.get();
    EXPECT_EQ(polls, 2);
    EXPECT_TRUE(queued.sessions.empty()) << "no pass ran";
    EXPECT_TRUE(queued.posted.empty());
    EXPECT_EQ(queued.cleared, 1);
  }
  {
    LoopBench replied;
    replied.newest = {json{{"role", "assistant"}, {"content", "Done - the page works."}}};
    replied.speak_after_pass = 1;
    replied.passes = {{"<html>x</html>", {"better", 1, "success"}}};
    replied.run(false);
    EXPECT_EQ(replied.sessions, std::vector<std::string>{"continuous_9_2"})
        << "a resumed or concluded loop starts at 2";
    EXPECT_EQ(replied.posted.back(), kPausing);
  }
}

TEST(ContinuousWork, TheTrackedArtifactAndTheMandateParts) {
  EXPECT_EQ(mandate_file_name("keep polishing 'site/index.html', please"), "site/index.html");
  EXPECT_EQ(mandate_file_name("improve notes.MD and app.py"), "app.py");
  EXPECT_FALSE(mandate_file_name("make it better"));

  TempDir root;
  fs::create_directories(root.path() / "old");
  fs::create_directories(root.path() / "new");
  std::ofstream(root.path() / "old" / "index.html") << "a";
  std::ofstream(root.path() / "new" / "index.html") << "b";
  fs::last_write_time(root.path() / "old" / "index.html",
                      fs::file_time_type::clock::now() - std::chrono::hours(1));
  EXPECT_EQ(find_mandate_artifact_folder("improve index.html", {root.path()}), root.path() / "new");
  EXPECT_FALSE(find_mandate_artifact_folder("improve it", {root.path()}));
  EXPECT_FALSE(find_mandate_artifact_folder("improve index.html", {root.path() / "missing"}));
  // The titled builds' folder beside the reserved ones: the newest page wins across both, and a
  // missing root holds nothing.
  TempDir titled;
  fs::create_directories(titled.path() / "Counter");
  std::ofstream(titled.path() / "Counter" / "index.html") << "c";
  EXPECT_EQ(find_mandate_artifact_folder("improve index.html", {root.path(), titled.path()}),
            titled.path() / "Counter");
  fs::last_write_time(titled.path() / "Counter" / "index.html",
                      fs::file_time_type::clock::now() - std::chrono::hours(2));
  EXPECT_EQ(find_mandate_artifact_folder("improve index.html", {root.path() / "missing", titled.path(), root.path()}),
            root.path() / "new");

  fs::create_directories(root.path() / "only");
  std::ofstream(root.path() / "only" / "index.html.shot.html") << "s";
  std::ofstream(root.path() / "only" / "sivo_best.html") << "s";
  EXPECT_FALSE(tracked_artifact_in(root.path() / "only"));

  std::ofstream(root.path() / "ab") << "ab";
  const uint64_t hash = uint64_t{'a'} * 31 + uint64_t{'b'};
  EXPECT_EQ(artifact_fingerprint(root.path() / "ab"), hash ^ 2u);
  EXPECT_FALSE(artifact_fingerprint(root.path() / "none"));

  EXPECT_EQ(next_pass_focus("x NEXT_PASS_FOCUS:  tidy the nav \n and more NEXT_PASS_FOCUS: later"),
            "tidy the nav");
  EXPECT_FALSE(next_pass_focus("NEXT_PASS_FOCUS:   "));
  EXPECT_EQ(requested_wait_secs("WAIT_BEFORE_NEXT_PASS: ~45s."), 45u);
  EXPECT_EQ(failure_signature("failed 3 times at 10:42"), "failed  times at :");
  EXPECT_FALSE(pass_one_replied({json{{"role", "user"}, {"content", "Done"}}}));
  EXPECT_TRUE(pass_one_replied({json{{"role", "assistant"}, {"content", "It is verified now."}}}));
}

}  // namespace
}  // namespace sivo::chat
