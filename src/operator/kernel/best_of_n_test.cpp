// Best-of-N attempts: the best checked attempt kept beside the artifact, a stale copy of an
// earlier run removed at set-up, the artifact put back at a fresh attempt, and the kernel run
// whose page keeps failing the same way climbing the ladder, starting fresh attempts and shipping
// its best attempt "partial" with the failure named.
#include "operator/kernel/best_of_n.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "operator/kernel/agent_kernel.h"

namespace sivo::operator_::kernel {
namespace best_of_n_tests {

namespace fs = std::filesystem;
using nlohmann::json;
namespace asio = boost::asio;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(BestOfN, AStaleCopyIsRemovedAtSetUpAndThePreRunStateTaken) {
  sivo::testing::TempDir dir;
  const fs::path page = dir.path() / "index.html";
  put(page, "<p>before</p>");
  put(best_copy_path(page), "<p>an earlier run's best</p>");
  const BestOfN attempts = start_best_of_n(3, page);
  EXPECT_FALSE(fs::exists(best_copy_path(page)));
  EXPECT_TRUE(attempts.existed_at_start);
  EXPECT_EQ(attempts.baseline, "<p>before</p>");
  EXPECT_EQ(best_copy_path(page).filename(), "index.html.sivo_best");
  EXPECT_EQ(start_best_of_n(0, page).best_of_n, 1u);
}

TEST(BestOfN, TheAttemptWithFewestFailuresIsKeptAndATieKeepsTheOlder) {
  sivo::testing::TempDir dir;
  const fs::path page = dir.path() / "index.html";
  BestOfN attempts = start_best_of_n(3, page);
  EXPECT_TRUE(keep_if_best(attempts, {.content = "three", .failures = 3, .failure = "f3"}));
  EXPECT_TRUE(keep_if_best(attempts, {.content = "one", .failures = 1, .failure = "f1"}));
  EXPECT_FALSE(keep_if_best(attempts, {.content = "one again", .failures = 1, .failure = "f1b"}));
  EXPECT_FALSE(keep_if_best(attempts, {.content = "two", .failures = 2, .failure = "f2"}));
  EXPECT_EQ(slurp(best_copy_path(page)), "one");
  put(page, "the last, worse attempt");
  const std::string text = ship_best_attempt(attempts, 9, "f2");
  EXPECT_EQ(slurp(page), "one") << "the best attempt is what ships";
  EXPECT_EQ(text,
            "behaviour: did not pass - f1\nshipped: the best state reached after 1 independent attempt(s)\n"
            "steps: 9");
  EXPECT_FALSE(fs::exists(best_copy_path(page)));
}

TEST(BestOfN, AFreshAttemptPutsTheArtifactBack) {
  sivo::testing::TempDir dir;
  const fs::path made = dir.path() / "new.html";
  BestOfN fresh = start_best_of_n(2, made);
  put(made, "attempt one");
  json transcript = begin_fresh_attempt(fresh, "SYS", "make a page", "Start over.");
  EXPECT_FALSE(fs::exists(made)) << "an artifact the run made is removed";
  EXPECT_EQ(fresh.attempt_number, 2u);
  EXPECT_FALSE(attempts_remain(fresh));
  ASSERT_EQ(transcript.size(), 2u);
  EXPECT_EQ(transcript[0]["content"], "SYS");
  EXPECT_EQ(transcript[1]["content"], "Goal:\nmake a page\n\nStart over.");

  const fs::path old = dir.path() / "old.html";
  put(old, "pre-run");
  BestOfN restored = start_best_of_n(3, old);
  put(old, "broken");
  transcript = begin_fresh_attempt(restored, "SYS", "fix the page", "Start over.");
  EXPECT_EQ(slurp(old), "pre-run");
  EXPECT_NE(transcript[1]["content"].get<std::string>().find(" NOTE: the artifact file has been RESTORED"),
            std::string::npos);
}

json call(const std::string& id, const std::string& name, const json& args) {
  return {{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", args.dump()}}}};
}
json turn(std::vector<json> calls) {
  return {{"message", {{"role", "assistant"}, {"content", ""}, {"tool_calls", calls}}}};
}

// A model that alternates writing the page (each version a little different) and claiming
// completion, against a page check that always finds the same behaviour fault; one version
// fails fewer checks than the rest.
struct StubbornPage {
  sivo::testing::TempDir dir;
  MapEnv env;
  KernelPorts ports;
  std::shared_ptr<RunContext> run = make_run_context(kOwnerAccountId, "make a game");
  size_t model_calls = 0, page_checks = 0, writes = 0;
  std::vector<json> bodies;
  std::vector<json> stored;
  size_t lookups = 0;
  fs::path page() const { return dir.path() / "game" / "index.html"; }

  StubbornPage() {
    run->events = std::make_shared<RunEventSender>(8192);
    ports.env = &env;
    ports.store_event = [this](const json& e) { stored.push_back(e); };
    ports.call_model = [this](json body) -> asio::awaitable<Result<json>> {
      // The ladder's domain-oracle lookup is no turn of the build: it gets a reference.
      if (body["messages"][0].value("content", "").starts_with("You are a domain reference.")) {
        ++lookups;
        co_return json{{"message", {{"role", "assistant"}, {"content", "follow the rule"}}}};
      }
      bodies.push_back(body);
      const size_t i = model_calls++;
      // The first turn of an attempt writes the page; later ones edit it in place, the newest
      // version's mark first.
      const std::string version = "/* v" + std::to_string(i) + " */";
      if (body["messages"].size() <= 3) {
        const std::string content =
            "<!doctype html><html><body><canvas></canvas><script>" + version + "</script></body></html>";
        co_return turn(
            {call("w" + std::to_string(i), "write_file", {{"path", page().string()}, {"content", content}})});
      }
      if (i % 2 == 0)
        co_return turn({call(
            "e" + std::to_string(i), "str_replace",
            {{"path", page().string()}, {"old_string", "<script>"}, {"new_string", "<script>" + version}})});
      co_return turn({call("d" + std::to_string(i), "task_complete", {{"summary", "The game works."}})});
    };
    ports.execute_tool = [this](std::shared_ptr<RunContext> call_run, std::string tool,
                                json args) -> asio::awaitable<std::string> {
      if (tool == "str_replace") {
        std::string text = slurp(args["path"].get<std::string>());
        const std::string old = args["old_string"].get<std::string>();
        if (const size_t at = text.find(old); at != std::string::npos)
          text.replace(at, old.size(), args["new_string"].get<std::string>());
        put(args["path"].get<std::string>(), text);
        call_run->written_files.add(args["path"].get<std::string>());
        co_return "OK - replaced";
      }
      if (tool == "write_file") {
        put(args["path"].get<std::string>(), args["content"].get<std::string>());
        call_run->written_files.add(args["path"].get<std::string>());
        ++writes;
        co_return "OK";
      }
      co_return "(exit code 0)";
    };
    ports.check_page = [this](fs::path p, std::string) -> asio::awaitable<PageCheckVerdict> {
      ++page_checks;
      PageCheckVerdict v{.outcome = PageCheckVerdict::Outcome::failed,
                         .errors = {"pressing Space does not make the bird jump"}};
      // Every version but the one made on the fifth model call also fails a second check.
      if (slurp(p).find("<script>/* v4 */") == std::string::npos)
        v.errors.push_back("the score never changes");
      co_return v;
    };
  }
  KernelOutcome go() {
    return sivo::testing::run_awaitable(
        run_agent_kernel(ports, KernelRequest{.run = run,
                                              .raw_goal = "a flappy bird game in index.html",
                                              .model = "m",
                                              .primary_artifact = page()}));
  }
};

TEST(BestOfNKernel, AFailureThatNeverChangesClimbsTheLadderAndShipsTheBestAttemptPartial) {
  StubbornPage h;
  h.env.set("SIVO_BUILD_BEST_OF_N", "2");
  put(best_copy_path(h.page()), "<p>stale copy from an earlier run</p>");
  const KernelOutcome out = h.go();
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.status, "partial");
  EXPECT_TRUE(out.text.starts_with("behaviour: did not pass - pressing Space does not make the bird jump"))
      << out.text;
  EXPECT_NE(out.text.find("after 2 independent attempt(s)"), std::string::npos) << out.text;
  // The version that failed one check, not the last one written, is on disk; no copy is left.
  EXPECT_NE(slurp(h.page()).find("<script>/* v4 */"), std::string::npos) << slurp(h.page());
  EXPECT_FALSE(fs::exists(best_copy_path(h.page())));
  // Each attempt climbed past its lookup rung (at least once), where the domain oracle was asked.
  EXPECT_GE(h.lookups, 2u);
  // Two attempts, each climbing four rungs before it is exhausted.
  size_t fresh = 0, plateau_briefs = 0;
  for (const auto& body : h.bodies) {
    const auto& m = body["messages"];
    if (m.size() >= 2 && m[1]["content"].is_string() &&
        m[1]["content"].get<std::string>().starts_with("Goal:\n"))
      ++fresh;
  }
  for (const auto& m : h.bodies.back()["messages"])
    if (m["content"].is_string() && m["content"].get<std::string>().starts_with("PLATEAU_V2 "))
      ++plateau_briefs;
  EXPECT_GE(fresh, 1u) << "a fresh attempt restarted the conversation";
  EXPECT_GE(plateau_briefs, 3u) << "the last attempt climbed the rungs";
  ASSERT_EQ(h.stored.size(), 1u);
  EXPECT_EQ(h.stored[0]["status"], "partial");
  EXPECT_LT(h.model_calls, 40u) << "the run converges instead of looping";
}

TEST(BestOfNKernel, WithTheLadderOffARepeatedFailureIsAcceptedOnlyAsPartial) {
  StubbornPage h;
  h.env.set("SIVO_PLATEAU_V2", "0");
  const KernelOutcome out = h.go();
  EXPECT_EQ(out.status, "partial") << out.text;
  EXPECT_NE(out.text.find("not a verified one"), std::string::npos) << out.text;
}

}  // namespace best_of_n_tests
}  // namespace sivo::operator_::kernel
