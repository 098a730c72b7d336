// The behavioural checks after a code task's run: the request's accept/reject examples and its
// dataclass promise (behavioral_spec.h) become probes run against the Python modules of the run's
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
#include "operator/contracts/spec_lookups.h"

namespace sivo::operator_::contracts {

// The limits of the repair loop: its own share of the run's budget, each re-drive's time and the
// attempts per failing check.
struct BehavioralLimits {
  std::chrono::milliseconds loop = std::chrono::seconds(150);
  std::chrono::seconds repair = std::chrono::seconds(60);
  unsigned attempts = 3;
};

// The Python files below `folder` as (file stem, text) pairs: at most 60, hidden folders and
// environment, cache and build folders not entered, files that are not text left out.
std::vector<SourceFile> collect_source_modules(const std::filesystem::path& folder);

boost::asio::awaitable<void> check_behavioral_specs(ContractRun& run);
boost::asio::awaitable<void> check_behavioral_specs(ContractRun& run, BehavioralLimits limits);

}  // namespace sivo::operator_::contracts
