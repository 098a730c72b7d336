// The incremental feature mode: first-person play added to the world-lab game of a git project
// leaf by leaf, in a detached worktree of the project's HEAD, so the person's checkout is never
// touched. Each leaf is one small find-and-replace edit the run's model proposes for the one file
// the leaf may change; the node applies it, checks the changed scripts parse and that nothing
// outside the leaf's files changed, and commits it. A leaf that cannot be landed in two attempts
// ends the mode: the worktree's last commit (the last good state) is what ships, and the leaves
// after it are not attempted. The mode is a switch and a marker in the request; with either
// missing the run goes on as if it did not exist.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/result.h"
#include "operator/pipeline_steps/step_callables.h"
#include "operator/run/operator_result.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::operator_ {
struct RunContext;
}

namespace sivo::operator_::contracts {

// The request's marker (exact case) and the file every leaf edits, relative to the project root.
inline constexpr std::string_view kIncrementalFeatureMarker = "[incremental-fps]";
inline constexpr std::string_view kFeatureTarget = "src/world-lab.source.js";
inline constexpr int kLeafAttempts = 2;
inline constexpr size_t kLeafEditsMax = 5;
inline constexpr int kLeafReplyTokens = 4000;

// One step of the feature: its name, what the model is asked to do, and the files it may change.
struct FeatureLeaf {
  std::string id;
  std::string task;
  std::vector<std::string> files;
};

// The six leaves of first-person play, in the order they are landed.
const std::vector<FeatureLeaf>& first_person_leaves();

// What became of one attempted leaf: "green" with how it was checked, or "failed" with why.
struct LeafOutcome {
  std::string id;
  std::string status;
  std::string detail;
};

// The switch (SIVO_INCREMENTAL_FEATURE_FPS) is on and the request carries the marker.
bool incremental_feature_requested(const Env& env, std::string_view core_request);

// The root is a git checkout holding the target file.
bool incremental_feature_root_ready(const std::filesystem::path& root);

// What the model is told about the leaf; a second attempt also carries the first attempt's
// failure.
std::string leaf_prompt(const FeatureLeaf& leaf, const std::optional<std::string>& previous_failure);

// The whole user message of one edit request: the file as it stands in the worktree, the leaf's
// prompt and the answer's shape.
std::string leaf_edit_message(std::string_view file_text, std::string_view prompt);

struct FindReplaceEdit {
  std::string old_string;
  std::string new_string;
};

// The edits of a model reply (at most five), or the failure text that names what was wrong with it.
Result<std::vector<FindReplaceEdit>> parse_leaf_edits(const nlohmann::json& reply);

// The edits applied one after the other (each old text found exactly once, else with flexible
// white space); the first that does not apply gives its error.
Result<std::string> apply_leaf_edits(std::string text, const std::vector<FindReplaceEdit>& edits);

// The mode's record: the summary line per leaf, the target file in the worktree, "done" when
// every attempted leaf landed, "partial" when some did, "blocked" when none did.
OperatorResult incremental_feature_result(const std::vector<LeafOutcome>& outcomes,
                                          const std::filesystem::path& worktree);

// The record of a mode that could not start.
OperatorResult incremental_feature_start_failure(std::string_view error);

// What the mode needs from the node: the run's model call, blocking work away from the io
// threads, the run's panel and its cancel.
class IncrementalFeaturePorts {
 public:
  virtual ~IncrementalFeaturePorts() = default;
  virtual boost::asio::awaitable<Result<nlohmann::json>> call_model(nlohmann::json body) = 0;
  virtual boost::asio::awaitable<void> blocking(pipeline_steps::BlockingTask work) = 0;
  virtual void emit(nlohmann::json event) = 0;
  virtual bool cancelled() = 0;
};

struct IncrementalFeatureRun {
  std::filesystem::path root;           // the project's git checkout
  std::string model;                    // the run's model
  std::filesystem::path worktree_base;  // the folder the worktree is made in (created when missing)
  std::chrono::milliseconds leaf_limit{std::chrono::seconds(240)};  // one attempt's edit step
};

// The mode from its worktree to its record; the panel gets "Incremental feature mode: <status>".
// The ports are shared: an attempt cut off at its limit may still be winding down.
boost::asio::awaitable<OperatorResult> run_incremental_feature(
    IncrementalFeatureRun in, std::shared_ptr<IncrementalFeaturePorts> ports);

// The model the mode asks for its edits when no other is named.
inline constexpr std::string_view kIncrementalFeatureDefaultModel = "glm/glm-5.2";

// The mode's model: the run's override when it names one, else the owner's operator_model
// setting when it names one, else the default. The mode chooses it itself: it runs before the run
// has settled its own model.
std::string incremental_feature_model(const std::optional<std::string>& model_override,
                                      const std::optional<std::string>& operator_model_setting);

// The mode for a run when it is switched on and asked for and the project is ready (the root the
// run was given, else the stored project folder); nothing when the run goes on without it.
boost::asio::awaitable<std::optional<OperatorResult>> run_incremental_feature_mode(
    server::AppState& state, std::shared_ptr<RunContext> run, std::filesystem::path root,
    std::optional<std::string> model_override);

}  // namespace sivo::operator_::contracts
