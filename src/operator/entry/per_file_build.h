// The one-file-at-a-time build of a request that names several project files: for each named
// file not there yet, a nested operator run whose only job is that file, with a fresh, focused
// context of its own (a child of this run's context: the parent's cancel reaches it, and it
// never raises or clears the parent's). One nested run at a time, in the request's order; after
// the last the run counts what exists, collects the nested runs' failures and ends with one
// summary. A cancel stops the loop before the next file.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operator/run/operator_result.h"
#include "operator/text/request/words.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::operator_ {

struct OperatorServices;
struct Run;


// What the request says of one file: the clause around its first mention (its path as written,
// else its file name), from after the previous line break, ",", ".", ":" or ";" to before the
// next line break, ",", "." or ";"; trimmed, a leading "and " dropped, cut to 200 characters.
// Empty when the request does not mention it.
std::string planned_file_description(std::string_view request, std::string_view file);

// A file an earlier nested run of the build made, with its text as it was then.
struct MadeFile {
  std::string name;
  std::string text;
};

// The nested run's task for one file: marked as a single-file run, so it never takes the project
// routes itself. The files made before it follow, each with its text (cut to 6,000 characters, at
// most 12,000 in all), so the file refers to what they hold (a page to the ids its script uses) and
// not to names it would have to guess; the build shows a page its scripts and style sheets.
std::string single_file_task(std::string_view request, std::string_view file,
                             const std::vector<MadeFile>& made = {});

// The failure line of a nested run that did not end "done" (its summary on one line, at most 240
// characters).
std::string sub_run_failure_line(std::string_view file, std::string_view status, std::string_view summary);

// What the loop gathered.
struct PerFileTally {
  std::vector<std::string> planned;
  std::vector<std::string> built;     // files known to exist, in order, once each
  std::vector<std::string> failures;  // one line per nested run that did not end "done"
  std::vector<std::string> missing;   // planned files absent after the loop
  uint32_t iterations = 0;            // the nested runs' iterations, saturating
  bool cancelled = false;
  // Set when the run's total limit, counted from the ask, ran out before a file's build would
  // begin: the limit in seconds and the model the build ran on.
  std::optional<uint64_t> out_of_time_secs;
  std::string model;
};

// The run's result from the tally: "error" with the missing files or the failures, "cancelled"
// when a cancel stopped the loop, "incomplete" when the total limit did (what was made and what
// was not, nothing claimed done), else "done"; at least one iteration.
OperatorResult per_file_result(const PerFileTally& tally);

// The loop in the run over the planned files.
boost::asio::awaitable<OperatorResult> build_files_one_at_a_time(server::AppState& state,
                                                                 const OperatorServices& services, Run& run,
                                                                 std::vector<std::string> planned);

}  // namespace sivo::operator_
