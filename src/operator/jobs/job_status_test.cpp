#include "operator/jobs/job_status.h"

#include <gtest/gtest.h>

namespace sivo::operator_ {
namespace {

OperatorResult with(std::string status, std::vector<std::string> files = {}, std::string summary = {}) {
  OperatorResult r;
  r.status = std::move(status);
  r.files_changed = std::move(files);
  r.summary = std::move(summary);
  return r;
}

TEST(JobStatusWords, TerminalWordsAreExactUpToAsciiCase) {
  struct Case {
    std::string_view word;
    bool terminal;
    std::string_view or_error;
  } cases[] = {
      {"done", true, "done"},         {"DONE", true, "DONE"},          {" done", false, "error"},
      {"canceled", true, "canceled"}, {"stopped", true, "stopped"},    {"running", false, "error"},
      {"", false, "error"},           {"needs_input", false, "error"}, {"Interrupted", true, "Interrupted"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_terminal_run_status(c.word), c.terminal) << c.word;
    EXPECT_EQ(terminal_status_or_error(c.word), c.or_error) << c.word;
  }
}

TEST(JobStatusWords, JobStatusFromResult) {
  struct Case {
    std::string status;
    std::vector<std::string> files;
    std::string_view job;
  } cases[] = {
      {"canceled", {}, "cancelled"},
      {"Aborted", {}, "interrupted"},
      {"Unverified", {"a"}, "failed"},
      {"timeout", {"a"}, "failed"},
      {"done", {}, "done"},
      {"partially_done", {}, "partial"},
      {"", {"index.html"}, "partial"},
      {"", {}, "failed"},
      {"whatever", {}, "failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(job_status_from_result(with(c.status, c.files)), c.job) << c.status;
}

TEST(JobStatusWords, CanonicalStatusAndOutcomeWords) {
  struct Case {
    std::string_view word;
    std::string_view canonical;
  } cases[] = {{"failed", "needs-input"},      {"In_Progress", "running"},
               {"timeout", "timeout"},         {" Partial ", "partial"},
               {"TIME_OUT", "time-out"},       {"completed", "done"},
               {"needs_input", "needs-input"}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(canonical_job_status(c.word), c.canonical) << c.word;

  EXPECT_EQ(run_outcome_words(with("canceled")), "stopped");
  EXPECT_EQ(run_outcome_words(with("timed_out")), "timed out");
  EXPECT_EQ(run_outcome_words(with("incomplete")), "partly done");
  EXPECT_EQ(run_outcome_words(with("error", {"a.txt"})), "partly done");
  EXPECT_EQ(run_outcome_words(with("error")), "failed");
}

TEST(JobStatusWords, VerifiedCodeTaskIsPromotedOnlyWithFiles) {
  const std::string summary = "Code Task Complete after successful post-mutation CARGO verification.";
  EXPECT_EQ(promote_verified_code_task(with("partial", {"a.rs", "b.rs"}, summary)).status, "done");
  EXPECT_EQ(promote_verified_code_task(with("partial", {}, summary)).status, "partial");
  EXPECT_EQ(promote_verified_code_task(with("partial", {"a.rs"}, "tests pass")).status, "partial");
  // A run that failed, stopped or waits for the person is never lifted by the words of its summary.
  for (const char* status :
       {"error", "failed", "incomplete", "needs-input", "timeout", "cancelled", "interrupted"})
    EXPECT_EQ(promote_verified_code_task(with(status, {"a.rs"}, summary)).status, status) << status;
  EXPECT_EQ(promote_verified_code_task(with("Partial_Success", {"a.rs"}, summary)).status, "done");
}

}  // namespace
}  // namespace sivo::operator_
