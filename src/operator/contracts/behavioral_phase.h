// The behavioural checks after a code task's run: the request's accept/reject examples and its
// dataclass promise (behavior_promises.h) become probes run against the Python modules of the run's
// folder. A failing probe gets its module re-driven in a few bounded attempts; the repair stays
// only when that probe then passes and every probe that passed before still passes, otherwise
// the module's text before the repair is written back. The checks never change the run's status
// or summary; they speak through progress labels.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <vector>

#include "operator/contracts/contract_run.h"
#include "operator/contracts/name_lookups.h"

namespace sivo::operator_::contracts {

// The repair loop's own share of the checks' budget (no new check or attempt starts after it),
// each re-drive's time and the attempts per failing check.
inline constexpr std::chrono::seconds kBehavioralLoopLimit{150};
inline constexpr std::chrono::seconds kBehavioralRepairLimit{60};
inline constexpr unsigned kBehavioralRepairAttempts = 3;

// The Python files below `folder` as (file stem, text) pairs: at most 60, hidden folders and
// environment, cache and build folders not entered, files that are not text left out.
std::vector<SourceFile> collect_source_modules(const std::filesystem::path& folder);

boost::asio::awaitable<void> check_behavioral_promises(ContractRun& run);

}  // namespace sivo::operator_::contracts
