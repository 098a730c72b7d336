#include "operator/execute/run_plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>

#include "core/json.h"
#include "core/text.h"

namespace sivo::operator_::execute {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

}  // namespace

std::optional<RunPlanItem> current_run_plan_item(const std::vector<RunPlanItem>& items) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].passes) continue;
    // Down to the deepest unfinished sub-item: a split child that is split again is worked through
    // its own children, so repeated splits reach the depth limit instead of re-splitting the child.
    size_t at = i;
    for (bool deeper = true; deeper;) {
      deeper = false;
      for (size_t j = at + 1; j < items.size() && !deeper; ++j)
        if (!items[j].passes && branches::run_plan_item_parent(items[j]) == items[at].id) {
          at = j;
          deeper = true;
        }
    }
    return items[at];
  }
  return std::nullopt;
}

std::vector<RunPlanItem> run_plan_children(const std::vector<RunPlanItem>& items, const std::string& id) {
  std::vector<RunPlanItem> out;
  for (const auto& item : items)
    if (branches::run_plan_item_parent(item) == id) out.push_back(item);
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

bool has_failure_lines(std::string_view text) {
  for (const auto raw : text::split_lines(text)) {
    const std::string_view line = text::trim(raw);
    if (line.starts_with("✗") || line.starts_with("BLOCKED:")) return true;
    if (!line.starts_with('[')) continue;
    const size_t close = line.find(']');
    if (close == std::string_view::npos || close == 1) continue;
    const std::string_view name = line.substr(1, close - 1);
    const bool plain = std::ranges::all_of(
        name, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; });
    if (!plain) continue;
    const std::string_view rest = text::trim(line.substr(close + 1));
    for (std::string_view mark : {"✗", "ERROR:", "TIMEOUT", "BLOCKED:"})
      if (rest.starts_with(mark)) return true;
  }
  return false;
}

bool shows_failure_recovery(std::string_view text) {
  for (const auto raw : text::split_lines(text)) {
    const std::string_view line = text::trim(raw);
    if (line.starts_with("local verifier passed")) return true;
    if (!line.starts_with("[auto-")) continue;
    const size_t close = line.find(']');
    if (close == std::string_view::npos || close == 6) continue;
    const std::string_view name = line.substr(6, close - 6);
    const bool plain = std::ranges::all_of(
        name, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
    if (plain && text::trim(line.substr(close + 1)).starts_with("✓")) return true;
  }
  return false;
}

uint32_t max_decomposition_depth(const Env& env) {
  const auto raw = env.get("OPERATOR_MAX_DECOMP_DEPTH");
  if (!raw) return 3;
  const std::string_view value = text::trim(*raw);
  uint32_t n = 0;
  if (value.empty()) return 3;
  for (const char c : value) {
    if (c < '0' || c > '9' || n > (UINT32_MAX - 9) / 10) return 3;
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  return n == 0 ? 3 : n;
}

uint32_t run_plan_item_depth(const RunPlanItem& item) {
  if (!item.notes) return 0;
  std::istringstream words(*item.notes);
  for (std::string word; words >> word;) {
    if (!word.starts_with("decomp_depth=")) continue;
    const std::string digits = word.substr(13);
    uint32_t n = 0;
    if (digits.empty()) return 0;
    for (const char c : digits) {
      if (c < '0' || c > '9' || n > (UINT32_MAX - 9) / 10) return 0;
      n = n * 10 + static_cast<uint32_t>(c - '0');
    }
    return n;
  }
  return 0;
}

namespace {

std::string plan_slug(std::string_view text) {
  std::string slug;
  for (const char c : text) {
    const bool word = std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 128;
    if (word)
      slug += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    else if (!slug.empty() && slug.back() != '-')
      slug += '-';
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  if (slug.size() > 48) slug.resize(48);
  return slug;
}

}  // namespace

Result<std::vector<RunPlanItem>> decompose_run_plan_items(std::vector<RunPlanItem> items,
                                                          const std::string& id, std::string_view reason,
                                                          uint32_t max_depth) {
  const auto found = std::ranges::find(items, id, &RunPlanItem::id);
  if (found == items.end()) return fail("run plan item not found: " + id);
  const RunPlanItem parent = *found;
  const uint32_t depth = run_plan_item_depth(parent);
  if (depth >= max_depth)
    return fail(fmt::format(
        "HONEST-INCOMPLETE: run-plan item `{}` failed at decomposition depth {}, reaching "
        "OPERATOR_MAX_DECOMP_DEPTH={}. The work so far is preserved; escalate instead of recursively "
        "splitting forever.",
        id, depth, max_depth));
  std::set<std::string> taken;
  for (const auto& item : items) taken.insert(item.id);
  const std::string d(text::trim(parent.desc));
  std::vector<std::pair<std::string, std::vector<std::string>>> children;
  if (!parent.checks.empty()) {
    children.push_back({"Prepare focused evidence and target files for: " + d, {}});
    children.push_back({"Implement only the smallest fix for: " + d, {}});
    for (const auto& check : parent.checks) {
      const std::string c(text::trim(check));
      if (!c.empty()) children.push_back({"Verify `" + c + "` for: " + d, {c}});
    }
  } else {
    children.push_back({"Locate the concrete failing surface for: " + d, {}});
    children.push_back({"Apply the smallest working change for: " + d, {}});
    children.push_back({"Run the objective verification for: " + d, {}});
  }
  std::string reason_words;
  {
    std::istringstream words{std::string(reason)};
    int n = 0;
    for (std::string word; n < 12 && words >> word; ++n) reason_words += (n ? "_" : "") + word;
  }
  const std::string base = fmt::format("{}-d{}", parent.id, depth + 1);
  for (size_t i = 0; i < children.size(); ++i) {
    const std::string slug = plan_slug(children[i].first);
    std::string child_id =
        slug.empty() ? fmt::format("{}-{}", base, i + 1) : fmt::format("{}-{}-{}", base, i + 1, slug);
    if (taken.contains(child_id)) {
      std::string free = fmt::format("{}-{}", child_id, taken.size() + 1);
      for (int k = 2; k <= 999; ++k)
        if (const std::string tried = fmt::format("{}-{}", child_id, k); !taken.contains(tried)) {
          free = tried;
          break;
        }
      child_id = free;
    }
    taken.insert(child_id);
    items.push_back({.id = child_id,
                     .desc = children[i].first,
                     .checks = children[i].second,
                     .passes = false,
                     .notes = fmt::format("adapt_decomp parent={} decomp_depth={} reason={}", parent.id,
                                          depth + 1, reason_words)});
  }
  return items;
}

Result<std::vector<RunPlanItem>> RunPlanKeeper::decompose(const std::string& id, std::string_view reason,
                                                          uint32_t max_depth) {
  auto loaded = load_run_plan(path_);
  if (!loaded) return fail(loaded.error().message);
  if (!*loaded) return std::vector<RunPlanItem>{};
  if (last_written_)
    if (auto violation = run_plan_contract_violation(*last_written_, **loaded)) return fail(*violation);
  auto split = decompose_run_plan_items(std::move(**loaded), id, reason, max_depth);
  if (!split) return split;
  if (auto saved = save_run_plan(path_, *split); !saved) return fail(saved.error().message);
  last_written_ = *split;
  return split;
}

Result<std::vector<RunPlanItem>> RunPlanKeeper::mark_passed(const std::string& id) {
  auto loaded = load_run_plan(path_);
  if (!loaded) return fail(loaded.error().message);
  if (!*loaded) return std::vector<RunPlanItem>{};
  if (last_written_)
    if (auto violation = run_plan_contract_violation(*last_written_, **loaded)) return fail(*violation);
  std::vector<RunPlanItem> items = std::move(**loaded);
  const auto found = std::ranges::find(items, id, &RunPlanItem::id);
  if (found == items.end()) return fail("run plan item not found: " + id);
  found->passes = true;
  if (auto saved = save_run_plan(path_, items); !saved) return fail(saved.error().message);
  last_written_ = items;
  return items;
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
