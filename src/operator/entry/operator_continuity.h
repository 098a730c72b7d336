// What the system already knows that bears on a request, handed to the run's model as one
// "## Operator Continuity" block: standing insights about artifacts, the lessons, solutions and
// episodes the operator's memory recalls for the request, the person's learned preferences, the
// current long-horizon mission of the autonomy projects (its gates, style contract, daemon ledger
// and open tasks), recent mission episodes and the person's response-rating note. Every read is of
// the run's own account; a read that fails leaves its part out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/time.h"

namespace sivo::db {
class Database;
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
};

// The block for the request, or none when nothing bears on it. Its only writes are the one-time
// storing of the seed insights (marked by the owner's setting operator_insight_seed_v1).
std::optional<std::string> build_operator_continuity(const ContinuityInputs& in, std::string_view request);

}  // namespace sivo::operator_
