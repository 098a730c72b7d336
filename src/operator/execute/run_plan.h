// The persistent run plan (".sivo/plan.json" of the workspace): items with their checks and a
// passes flag. The plan is append-only: items may be added unpassed with a description, and only
// the system flips an item to passed. Every iteration the phase loads the file, compares it with
// the plan the system itself last wrote (never with whatever the file holds now, which the model
// may have rewritten), rolls finished sub-items up into their parents and writes the result back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/result.h"
#include "operator/branches/run_plan.h"

namespace sivo::operator_::execute {

// The one plan item type and its file reader and writer (a parent is named in "notes" as
// "parent=<id>").
using branches::load_run_plan;
using branches::RunPlanItem;
using branches::save_run_plan;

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

bool run_plan_all_passed(const std::vector<RunPlanItem>& items);
size_t count_passed_plan_items(const std::vector<RunPlanItem>& items);

// A line of a tool result reports a failure: it starts with "✗" or "BLOCKED:", or with a bracketed
// name of letters, digits, "_" and "-" followed by "✗", "ERROR:", "TIMEOUT" or "BLOCKED:".
bool has_failure_lines(std::string_view text);
// A line says an earlier failure cleared: it starts with "local verifier passed", or with "[auto-"
// and a name of lower-case letters, digits and "-" up to "]" followed by "✓".
bool shows_failure_recovery(std::string_view text);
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

}  // namespace sivo::operator_::execute
