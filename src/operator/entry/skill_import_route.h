// The self-improvement rails of a run, taken before any research or build: a request to take an outside
// skill into this program's own source is carried out without a model (the skill package and its
// smoke test written into the source checkout, the skill registered in the store, the test run in
// the sandbox), and a request to teach the program the frontend-design skill writes its one fixed
// package the same way. Only the device owner's own runs may change the source and the skills that
// steer every account's work. A rail that cannot finish says why and hands the run back to the
// general pipeline; the files it wrote stay, and the run lists none of them as changed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "operator/run/operator_result.h"
#include "operator/run/run_context.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::operator_ {

struct OperatorServices;
struct PipelineState;
struct Run;

// A rail that finished: its report and the files it wrote; else the reason it could not run.
struct RailSuccess {
  std::string summary;
  std::vector<std::string> files;
};
using RailOutcome = std::variant<RailSuccess, std::string>;

// The five steps the panel shows while the import runs.
inline constexpr std::string_view kSkillImportChecklist =
    "1. Recognize this as a supervised Sivo self-improvement skill-import request.\n"
    "2. Import the external skill/source as a Sivo-native skill package.\n"
    "3. Register it with the Skills system so dashboard controls can see it.\n"
    "4. Add and run a focused smoke test for the skill contract.\n"
    "5. Report the exact files changed and proof.";

// What a smoke test's failing run says: the prefix, the trimmed standard output, a line break when
// both outputs say something, and the trimmed standard error.
std::string smoke_failure_text(std::string_view prefix, std::string_view out, std::string_view err);

// The report of a finished import.
std::string skill_import_summary(std::string_view slug, std::string_view skill_file,
                                 std::string_view test_file, std::string_view test_output);
// The report of a finished frontend-design bootstrap.
std::string frontend_bootstrap_summary(std::string_view skill_file, std::string_view test_file,
                                       std::string_view test_output);

// Whether a run may change the node's own source and its shared skills: a run of the device
// owner started on this device.
bool may_change_own_skills(const RunContext& run);

// The frontend-design package and its smoke test written into the app's own source, for a
// frontend-design self-improvement request of the device owner; the reason otherwise ("not a
// frontend-design self-improvement task" for any other request).
boost::asio::awaitable<RailOutcome> run_frontend_design_rail(const OperatorServices& services, Run& run);

// What the rail after the execute phase leaves in a run on the app's own source that changed no
// file: the rail's files and report as done, or an error that says nothing was changed and where
// the next attempt should make its change.
void apply_self_improvement_rail(PipelineState& st, RailOutcome outcome, std::string_view source_map);

// The rails in the run: an import request that names no skill, or several, ends with the question
// which; else the run's result when a rail finished, else none and the run goes on.
boost::asio::awaitable<std::optional<OperatorResult>> self_improvement_rails(server::AppState& state,
                                                                             const OperatorServices& services,
                                                                             Run& run);

}  // namespace sivo::operator_
