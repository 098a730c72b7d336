// The run plan: the checkable items of a build's plan, kept as ".sivo/plan.json" in the project
// folder so the execute phase can work through them and a resumed run can pick them up. Written as
// two-space pretty JSON with a line break at the end; an item without a note has no "notes" key.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace sivo::operator_::branches {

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

}  // namespace sivo::operator_::branches
