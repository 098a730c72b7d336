// The run plan: the checkable items of a build's plan, kept as ".sivo/plan.json" in the project
// folder so the execute phase can work through them and a resumed run can pick them up. Written as
// two-space pretty JSON with a line break at the end; an item without a note has no "notes" key.
// This module is the file's one reader and writer. The plan is append-only: items may be added
// unpassed with a description, and only the system flips an item to passed. Every iteration the
// execute phase loads the file, compares it with the plan the system itself last wrote (never with
// whatever the file holds now, which the model may have rewritten), rolls finished sub-items up
// into their parents and writes the result back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/result.h"

namespace sivo::operator_::pipeline_steps {

struct RunPlanItem {
  std::string id;
  std::string desc;
  std::vector<std::string> checks;
  bool passes = false;
  std::optional<std::string> notes;
  bool operator==(const RunPlanItem&) const = default;
};

// `<project>/.sivo/plan.json`.
std::filesystem::path run_plan_path(const std::filesystem::path& project_dir);

// Writes {"items": [...]} pretty-printed (keys id, desc, checks, passes, notes; notes left out when
// absent) through a temporary file renamed over the plan, creating missing folders; the error is
// "could not write run plan {path}…".
Status save_run_plan(const std::filesystem::path& path, const std::vector<RunPlanItem>& items);
// Ok with the items in file order (none when the file does not exist), or the error text ("could
// not read run plan {path}: {why}", "could not parse run plan {path}: {why}", a key named twice in
// one object among them). A bare array is read like {"items": [...]}.
Result<std::optional<std::vector<RunPlanItem>>> load_run_plan(const std::filesystem::path& path);

// The item a split sub-item belongs to: the id after "parent=" in its notes (up to white space, ","
// or ";"); none for an item of the plan's own.
std::optional<std::string> run_plan_item_parent(const RunPlanItem& item);

size_t count_passing_items(const std::vector<RunPlanItem>& items);
// True when there is at least one item and every item passes.
bool all_items_pass(const std::vector<RunPlanItem>& items);

nlohmann::json run_plan_json(const std::vector<RunPlanItem>& items);

// The steps of a plan text: each line trimmed, a leading run of digits, ".", ")", "*", "-" and
// white space removed, then one "[x]", "[X]" or "[ ]" marker; empty results dropped.
std::vector<std::string> plan_steps(std::string_view plan_text);
// One item per step ("1", "2", ...), only for two or more steps.
std::vector<RunPlanItem> plan_steps_to_items(const std::vector<std::string>& steps);

// The first unfinished item, or its first unfinished sub-item listed after it, and so on down.
std::optional<RunPlanItem> current_run_plan_item(const std::vector<RunPlanItem>& items);
// The items whose notes name `id` as their parent, in list order.
std::vector<RunPlanItem> run_plan_children(const std::vector<RunPlanItem>& items, const std::string& id);
// Every unfinished item whose sub-items have all passed is marked passed (one pass in order).
std::vector<RunPlanItem> roll_up_run_plan(std::vector<RunPlanItem> items);

// The append-only contract of `next` against `last_written`: nothing when it holds, else
// "run plan update rejected: " with the violations joined by "; " (duplicate ids, deleted items,
// changed desc, checks or notes, a passes flag turned on outside the system, items appended
// passed or without a description).
std::optional<std::string> run_plan_contract_violation(const std::vector<RunPlanItem>& last_written,
                                                       const std::vector<RunPlanItem>& next);

// How deep a plan item may be split: OPERATOR_MAX_DECOMP_DEPTH, 3 when unset, unreadable or 0.
uint32_t max_decomposition_depth(const Env& env);
// The depth an item's notes give it ("decomp_depth=<n>"; 0 without one).
uint32_t run_plan_item_depth(const RunPlanItem& item);
// The items with `id` split into smaller unchecked children appended after all of them (the
// parent stays as it is); the "HONEST-INCOMPLETE: ..." error once the item is `max_depth` deep.
Result<std::vector<RunPlanItem>> decompose_run_plan_items(std::vector<RunPlanItem> items,
                                                          const std::string& id, std::string_view reason,
                                                          uint32_t max_depth);

// The per-iteration plan step: the file checked against the plan the system last wrote, rolled up
// and written back when that changed something.
class RunPlanKeeper {
 public:
  explicit RunPlanKeeper(std::filesystem::path path) : path_(std::move(path)) {}
  // Ok with the current items (none: no plan file), or the error that ends the phase.
  Result<std::optional<std::vector<RunPlanItem>>> sync();
  // The system's own changes, on the file as it is now and kept as the plan it last wrote: the item
  // split into children, or marked passed. The full list after the change (empty: no plan file).
  Result<std::vector<RunPlanItem>> decompose(const std::string& id, std::string_view reason,
                                             uint32_t max_depth);
  Result<std::vector<RunPlanItem>> mark_passed(const std::string& id);
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::optional<std::vector<RunPlanItem>> last_written_;
};

// The model's checklist block: "\n\nPERSISTENT RUN PLAN: {passed}/{total} item(s) passed. Work ONLY
// this highest-priority unfinished item ..."; empty when nothing is left.
std::string run_plan_block(const std::vector<RunPlanItem>& items);

// The "op_run_plan" event of the plan at `path`: how many items pass, of how many, and whether all
// do; with `with_items`, each item too (id, desc, passes, checks, notes). Callers add what changed.
nlohmann::json run_plan_event(const std::filesystem::path& path, const std::vector<RunPlanItem>& items,
                              bool with_items = false);

}  // namespace sivo::operator_::pipeline_steps
