#include "operator/run_gates/file_effect.h"

#include <gtest/gtest.h>

#include "core/log.h"

namespace sivo::operator_::run_gates {
namespace {

// Inside a run the answer is the run's own read; outside one it is no, logged once as undecided.
TEST(RunFileEffect, WhetherTheTaskChangesFiles) {
  auto run = make_run_context(kOwnerAccountId, "sort my downloads");
  RequestRead read;
  for (const auto& [value, expected] : {std::pair{Tristate::yes, true}, std::pair{Tristate::no, false},
                                        std::pair{Tristate::unknown, false}}) {
    read.changes_files = value;
    run->set_request_read(read);
    EXPECT_EQ(task_is_effect_on_files(run.get()), expected);
  }
  const log::Capture capture;
  EXPECT_FALSE(task_is_effect_on_files(nullptr));
  EXPECT_FALSE(task_is_effect_on_files(nullptr));
  size_t logged = 0;
  for (const auto& line : capture.lines())
    logged +=
        line.text ==
        "[RequestRead] task_is_effect_on_files was asked outside a run, where no read exists - answering no "
        "because nothing was decided, not because the answer is no";
  EXPECT_EQ(logged, 1u);
}

}  // namespace
}  // namespace sivo::operator_::run_gates
