// What the system already knows that bears on a request, handed to the run's model as one
// "## Operator Continuity" block: standing insights about artifacts, the lessons, solutions and
// episodes the operator's memory recalls for the request, the person's learned preferences, the
// current long-horizon mission of the autonomy projects (its gates, style contract, daemon ledger
// and open tasks), recent mission episodes, the person's response-rating note and the skills whose
// text matches the request. Every read is of the run's own account; a read that fails leaves its
// part out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/time.h"
#include "operator/text/request/read.h"

namespace sivo::db {
class Database;
}

namespace sivo::server {
struct AppState;
}

namespace sivo::operator_ {

// The standing insights, stored once per device as operator lessons; the first three open every
// block.
const std::vector<std::string>& operator_seed_insights();

// The folder the request works in: its first path mention (home-expanded), or the parent of a
// mention whose last part names a file; none when it mentions no path.
std::optional<std::string> continuity_project_folder(std::string_view request, std::string_view home);

// The memory recall queries of a request: the trimmed request, its keywords joined, then each of
// its first six keywords; consecutive repeats and blanks dropped.
std::vector<std::string> continuity_recall_queries(std::string_view request);

struct ContinuityInputs {
  db::Database& db;
  int64_t account;
  const Clock& clock;
  std::string home;  // what "~/" names
  // Where the skill folders are found, and what steers the memory search (the process's own
  // environment when none); none: no skill is quoted.
  const Env* env = nullptr;
  // The run's reading of whether the task changes files, which decides how a skill is matched.
  Tristate changes_files = Tristate::unknown;
};

// Whether the package skill of that name and text bears on the request: a coding-standards skill
// on any task that may change files or names code, the app builder on build words, the code
// reviewer on review words, any other skill when a keyword of the request occurs in its name or
// opening text.
bool package_skill_applies(std::string_view request, Tristate changes_files, std::string_view name,
                           std::string_view text);

// A task's first three issues, each collapsed and cut to 160 characters, joined with " | ".
std::string failure_lesson_issues(const std::vector<std::string>& issues);
// The lesson a task that ended with those issues leaves: "Task '<task, cut to 96>' hit these
// issues: <issues>. Verify assumptions earlier and pick a different path before repeating the same
// attempt."
std::string failure_lesson_text(std::string_view task, const std::vector<std::string>& issues);

class RunStores;
struct NodeReach;

// What a task that ended with concrete issues leaves for later runs, which find it through the
// continuity block: the lesson above among the operator's lessons, and the procedural insights of
// a failure with no tools, no files and the joined issues as its outcome. The task and the issues
// are kept as the redactor leaves them. Nothing is kept for no issues.
void record_failure_lesson(const NodeReach& node, RunStores& stores, int64_t account, std::string_view task,
                           const std::vector<std::string>& issues);

// The block for the request, or none when nothing bears on it. Its only writes are the one-time
// storing of the seed insights (marked by the owner's setting operator_insight_seed_v1) and a view
// counted for each package skill it quotes.
std::optional<std::string> build_operator_continuity(const ContinuityInputs& in, std::string_view request);

}  // namespace sivo::operator_
