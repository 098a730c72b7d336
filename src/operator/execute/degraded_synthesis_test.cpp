// The tool-less answer of a degraded run: when it is due, which models are asked, the research
// fallback, and the execute result it replaces.
#include "operator/execute/degraded_synthesis.h"

#include <gtest/gtest.h>

#include "core/testing/run_awaitable.h"

namespace sivo::operator_::execute {
namespace {

TEST(DegradedSynthesis, ItIsDueForACapAStuckLoopOrABackendFailureInADoneRun) {
  struct Case {
    DegradedRun run;
    bool due;
  };
  const Case cases[] = {
      {{.summary = "Reached max iterations (40)", .final_status = "error"}, true},
      {{.summary = "x Reached execution cap", .final_status = "error"}, true},
      {{.summary = "Agent stuck during execution", .final_status = "done"}, true},
      {{.summary = "reached max iterations", .final_status = "error"}, false},  // the words as written
      {{.summary = "Reached max iterations", .final_status = "error", .own_source = true}, false},
      {{.summary = "Reached max iterations", .final_status = "error", .names_its_outputs = true}, false},
      {{.summary = "connection refused on port 8080", .final_status = "done"}, true},
      {{.summary = "connection refused on port 8080", .final_status = "error"}, false},
      // A done run that changed files describes its work with these words.
      {{.summary = "the test timed out before; fixed", .final_status = "done", .changed_files = true}, false},
      {{.summary = "fixed add", .final_status = "done"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(degraded_synthesis_due(c.run), c.due) << c.run.summary;
  const std::string prompt = degraded_synthesis_prompt("fix it", "found", "1. do");
  EXPECT_TRUE(
      prompt.starts_with("Task:\nfix it\n\nResearch findings:\nfound\n\nPlan:\n1. do\n\nExecution was "
                         "degraded (loop, cap, timeout, or backend error)."))
      << prompt;
}

struct Model {
  std::vector<std::string> asked;  // the model names, in call order
  std::vector<std::string> prompts;
  std::vector<Result<std::string>> replies;
  std::function<boost::asio::awaitable<Result<std::string>>(std::string, std::string)> port() {
    return [this](std::string model, std::string prompt) -> boost::asio::awaitable<Result<std::string>> {
      asked.push_back(model);
      prompts.push_back(prompt);
      Result<std::string> reply = replies.empty() ? Result<std::string>(fail("no reply")) : replies.front();
      if (!replies.empty()) replies.erase(replies.begin());
      co_return reply;
    };
  }
};

TEST(DegradedSynthesis, TheFirstModelThatAnswersWinsElseADoneRunContinuesFromItsFindings) {
  Model m;
  m.replies = {fail("connection refused"), std::string("  "), std::string("Final answer")};
  auto answered = sivo::testing::run_awaitable(run_degraded_synthesis(
      {.task = "t", .findings = "f", .models = {" a ", "", "a", "b", "c"}, .answer = m.port()}, "error"));
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->summary, "Final answer");
  EXPECT_EQ(answered->final_status, "done");
  EXPECT_FALSE(answered->issue);
  EXPECT_EQ(m.asked, (std::vector<std::string>{"a", "b", "c"}));
  // Every candidate is asked the one synthesis prompt.
  for (const std::string& prompt : m.prompts) EXPECT_EQ(prompt, degraded_synthesis_prompt("t", "f", ""));

  Model silent;
  const std::string findings = std::string(2000, 'x');
  auto fallback = sivo::testing::run_awaitable(run_degraded_synthesis(
      {.task = "t", .findings = findings, .models = {"a"}, .answer = silent.port()}, "done"));
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->summary,
            "continued from the completed research and project context while execution stabilized\n\n" +
                std::string(1800, 'x'));
  EXPECT_EQ(fallback->issue, "Continued from research context after execution slowed down.");
  // Not done, or no findings: nothing changes.
  EXPECT_FALSE(sivo::testing::run_awaitable(run_degraded_synthesis(
      {.task = "t", .findings = findings, .models = {"a"}, .answer = silent.port()}, "error")));
  EXPECT_FALSE(sivo::testing::run_awaitable(
      run_degraded_synthesis({.task = "t", .findings = " ", .models = {}, .answer = silent.port()}, "done")));
}

TEST(DegradedSynthesis, AnAnsweredRunCompletesWithoutItsExecuteErrorLines) {
  Model m;
  m.replies = {std::string("Here is the answer")};
  ExecuteResult result{.end = ExecuteEnd::failed,
                       .text = "Reached max iterations (3)",
                       .issues = {"Execute phase error: earlier", "a page warning"}};
  EXPECT_TRUE(sivo::testing::run_awaitable(
      synthesize_degraded_result(result, {.task = "t", .models = {"a"}, .answer = m.port()}, false, false)));
  EXPECT_EQ(result.end, ExecuteEnd::completed);
  EXPECT_EQ(result.text, "Here is the answer");
  EXPECT_EQ(result.issues, std::vector<std::string>{"a page warning"});

  ExecuteResult fine{.end = ExecuteEnd::completed, .text = "fixed add", .files_changed = {"/w/calc.py"}};
  EXPECT_FALSE(sivo::testing::run_awaitable(
      synthesize_degraded_result(fine, {.task = "t", .models = {"a"}, .answer = m.port()}, false, false)));
  EXPECT_EQ(fine.text, "fixed add");
}

}  // namespace
}  // namespace sivo::operator_::execute
