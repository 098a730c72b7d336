// The no-progress watch of a small model's code run. A model of about two billion parameters on
// the person's own lane can spend a research turn writing prose to the end of its allowance, plan
// without ever calling a tool, or have every call refused, and change nothing for many minutes.
// Its run has a no-progress limit: when no file of the project changed within it (the run's own
// notes under .sivo/ and the repository's .git/ do not count), every model turn of the run is cut
// and the run ends with a verdict naming how far it got, claiming nothing. Each change to a file
// starts the limit again.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/env.h"
#include "core/time.h"
#include "operator/run/run_context.h"

namespace sivo::operator_ {

// The no-progress limit of a code run on the model: SIVO_OPERATOR_NO_PROGRESS_BUDGET_SECS when set
// (no lower than the limits' floor), else the small model's 270 s; none for a model that is not
// time bound by its name (at most about 4 billion parameters).
std::optional<std::chrono::seconds> code_run_no_progress_limit(const Env& env, std::string_view model);

// When a time-bound model's run owes its end: its total limit (SIVO_OPERATOR_WALL_CLOCK_BUDGET_SECS
// when set, else the no-progress limit) counted from when the person asked for the run; none for a
// model that is not time bound or a run whose ask was not stamped.
std::optional<std::chrono::steady_clock::time_point> time_bound_total_due(const Env& env,
                                                                          std::string_view model,
                                                                          const RunContext& run);

// What the project's files are as the watch compares them: how many there are, their bytes and
// the newest change, over at most 20,000 files (the .git and .sivo folders left out).
struct FolderStamp {
  uint64_t files = 0, bytes = 0;
  // On the file clock, whose epoch may lie after today: the times of files are often negative.
  int64_t newest_ns = std::numeric_limits<int64_t>::min();
  bool operator==(const FolderStamp&) const = default;
};
FolderStamp folder_stamp(const std::filesystem::path& folder);

struct CodeRunWatchState;

class CodeRunWatch {
 public:
  // Watches `folder` for the run with the limit counted from the run's start `started`, or from
  // when the person asked when that was earlier (what came before the code road counts too: the
  // person waits for all of it), on the executor; without a limit it does nothing.
  CodeRunWatch(boost::asio::any_io_executor executor, std::shared_ptr<RunContext> run, const Clock& clock,
               std::filesystem::path folder, std::optional<std::chrono::seconds> limit,
               std::chrono::steady_clock::time_point started);
  ~CodeRunWatch();
  CodeRunWatch(const CodeRunWatch&) = delete;
  CodeRunWatch& operator=(const CodeRunWatch&) = delete;

  // The step the run is in ("research", "plan", "execute"), for the verdict.
  void entering(std::string_view step);
  // Ends the watch and lifts the limit from the run's model turns (its closing line is still
  // asked for).
  void stop();
  // True once the limit ran out with no change.
  bool stopped_the_run() const;
  // "Stopped without progress: <model> changed no file in <n> s (it got as far as the <step> step,
  // ...). Nothing is claimed done. <model> could not do this here; a larger model may.", the step
  // the one the run was in when the limit ran out.
  std::string verdict(std::string_view model, uint32_t turns, uint64_t tool_calls) const;

 private:
  std::shared_ptr<CodeRunWatchState> state_;
};

}  // namespace sivo::operator_
