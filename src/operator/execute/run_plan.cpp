#include "operator/execute/run_plan.h"

#include <fstream>
#include <set>
#include <sstream>

#include "core/json.h"
#include "core/text.h"

namespace sivo::operator_::execute {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::optional<std::string> parent_of(const RunPlanItem& item) {
  if (!item.notes) return std::nullopt;
  const size_t at = item.notes->find("parent=");
  if (at == std::string::npos) return std::nullopt;
  size_t end = at + 7;
  while (end < item.notes->size() && !std::isspace(static_cast<unsigned char>((*item.notes)[end])) &&
         (*item.notes)[end] != ',' && (*item.notes)[end] != ';')
    ++end;
  return item.notes->substr(at + 7, end - at - 7);
}

}  // namespace

std::optional<RunPlanItem> current_run_plan_item(const std::vector<RunPlanItem>& items) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].passes) continue;
    for (size_t j = i + 1; j < items.size(); ++j)
      if (!items[j].passes && parent_of(items[j]) == items[i].id) return items[j];
    return items[i];
  }
  return std::nullopt;
}

std::vector<RunPlanItem> run_plan_children(const std::vector<RunPlanItem>& items, const std::string& id) {
  std::vector<RunPlanItem> out;
  for (const auto& item : items)
    if (parent_of(item) == id) out.push_back(item);
  return out;
}

std::vector<RunPlanItem> roll_up_run_plan(std::vector<RunPlanItem> items) {
  for (auto& item : items) {
    if (item.passes) continue;
    const auto children = run_plan_children(items, item.id);
    bool all = !children.empty();
    for (const auto& c : children) all = all && c.passes;
    if (all) item.passes = true;
  }
  return items;
}

std::optional<std::string> run_plan_contract_violation(const std::vector<RunPlanItem>& last_written,
                                                       const std::vector<RunPlanItem>& next) {
  std::vector<std::string> violations;
  std::set<std::string> seen;
  for (const auto& item : next)
    if (!seen.insert(item.id).second) violations.push_back("duplicate item id " + item.id);
  std::set<std::string> stored_ids;
  for (const auto& stored : last_written) {
    stored_ids.insert(stored.id);
    const RunPlanItem* found = nullptr;
    for (const auto& item : next)
      if (item.id == stored.id) {
        found = &item;
        break;
      }
    if (found == nullptr) {
      violations.push_back(stored.id + " was deleted");
      continue;
    }
    if (found->desc != stored.desc) violations.push_back(stored.id + " desc changed");
    if (found->checks != stored.checks) violations.push_back(stored.id + " checks changed");
    if (found->notes != stored.notes) violations.push_back(stored.id + " notes changed");
    if (found->passes && !stored.passes)
      violations.push_back(stored.id + " passes changed outside the system");
  }
  for (const auto& item : next) {
    if (stored_ids.contains(item.id)) continue;
    if (item.passes) violations.push_back(item.id + " appended with passes=true");
    if (text::trim(item.desc).empty()) violations.push_back(item.id + " appended with empty desc");
  }
  if (violations.empty()) return std::nullopt;
  std::string out = "run plan update rejected: ";
  for (size_t i = 0; i < violations.size(); ++i) out += (i ? "; " : "") + violations[i];
  return out;
}

bool run_plan_all_passed(const std::vector<RunPlanItem>& items) {
  if (items.empty()) return false;
  for (const auto& item : items)
    if (!item.passes) return false;
  return true;
}

size_t count_passed_plan_items(const std::vector<RunPlanItem>& items) {
  size_t n = 0;
  for (const auto& item : items) n += item.passes ? 1 : 0;
  return n;
}

Result<std::optional<std::vector<RunPlanItem>>> RunPlanKeeper::sync() {
  auto loaded = load_run_plan(path_);
  if (!loaded) return fail(loaded.error().message);
  if (!*loaded) {
    // A plan the system wrote and that is now gone was deleted from under it.
    if (last_written_ && !last_written_->empty()) {
      std::vector<RunPlanItem> none;
      if (auto violation = run_plan_contract_violation(*last_written_, none)) return fail(*violation);
    }
    return std::optional<std::vector<RunPlanItem>>{};
  }
  std::vector<RunPlanItem> items = std::move(**loaded);
  // The first sight of the file is the plan as the system handed it to the phase.
  if (!last_written_) last_written_ = items;
  if (auto violation = run_plan_contract_violation(*last_written_, items)) return fail(*violation);
  std::vector<RunPlanItem> rolled = roll_up_run_plan(items);
  if (rolled != items || rolled != *last_written_) {
    if (rolled != items) {
      if (auto saved = save_run_plan(path_, rolled); !saved) return fail(saved.error().message);
    }
    last_written_ = rolled;
  }
  return std::optional<std::vector<RunPlanItem>>(std::move(rolled));
}

std::string run_plan_block(const std::vector<RunPlanItem>& items) {
  const auto current = current_run_plan_item(items);
  if (!current) return {};
  return "\n\nPERSISTENT RUN PLAN: " + std::to_string(count_passed_plan_items(items)) + "/" +
         std::to_string(items.size()) +
         " item(s) passed. Work ONLY this highest-priority unfinished item in this iteration:\n- id: " +
         current->id + "\n- desc: " + current->desc +
         "\nDo not work ahead. Do not declare the run done while any plan item has passes=false. The system "
         "will "
         "flip passes only after existing verification accepts the work.";
}

}  // namespace sivo::operator_::execute
