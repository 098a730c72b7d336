#include "operator/pipeline_steps/run_plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "core/confined_path.h"
#include "core/json.h"
#include "core/json_duplicate_key.h"
#include "core/text.h"

namespace sivo::operator_::pipeline_steps {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

Result<RunPlanItem> read_item(const json& value, size_t index) {
  const std::string where = "struct RunPlanItem at index " + std::to_string(index);
  if (!value.is_object()) return fail("invalid type: expected " + where);
  RunPlanItem item;
  auto text = [&](const char* key, std::string& out, bool required) -> std::optional<std::string> {
    const auto it = value.find(key);
    if (it == value.end())
      return required ? std::optional<std::string>("missing field `" + std::string(key) + "` in " + where)
                      : std::nullopt;
    if (!it->is_string())
      return "invalid type for `" + std::string(key) + "` in " + where + ": expected a string";
    out = it->get<std::string>();
    return std::nullopt;
  };
  if (auto e = text("id", item.id, true)) return fail(*e);
  if (auto e = text("desc", item.desc, true)) return fail(*e);
  const auto passes = value.find("passes");
  if (passes == value.end()) return fail("missing field `passes` in " + where);
  if (!passes->is_boolean()) return fail("invalid type for `passes` in " + where + ": expected a boolean");
  item.passes = passes->get<bool>();
  if (const auto checks = value.find("checks"); checks != value.end()) {
    if (!checks->is_array()) return fail("invalid type for `checks` in " + where + ": expected a sequence");
    for (const auto& c : *checks) {
      if (!c.is_string()) return fail("invalid type in `checks` of " + where + ": expected a string");
      item.checks.push_back(c.get<std::string>());
    }
  }
  if (const auto notes = value.find("notes"); notes != value.end() && !notes->is_null()) {
    if (!notes->is_string()) return fail("invalid type for `notes` in " + where + ": expected a string");
    item.notes = notes->get<std::string>();
  }
  return item;
}

// Written in key order id, desc, checks, passes, notes.
nlohmann::ordered_json item_json(const RunPlanItem& item) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = item.id;
  out["desc"] = item.desc;
  out["checks"] = item.checks;
  out["passes"] = item.passes;
  if (item.notes) out["notes"] = *item.notes;
  return out;
}

}  // namespace

fs::path run_plan_path(const fs::path& project_dir) { return project_dir / ".sivo" / "plan.json"; }

json run_plan_json(const std::vector<RunPlanItem>& items) {
  json list = json::array();
  for (const auto& item : items) {
    json one = json::object();
    one["id"] = item.id;
    one["desc"] = item.desc;
    one["checks"] = item.checks;
    one["passes"] = item.passes;
    if (item.notes) one["notes"] = *item.notes;
    list.push_back(std::move(one));
  }
  return json{{"items", std::move(list)}};
}

Result<std::optional<std::vector<RunPlanItem>>> load_run_plan(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::optional<std::vector<RunPlanItem>>{};
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  if (in) content << in.rdbuf();
  if (!in) return fail("could not read run plan " + path.string() + ": the file cannot be opened");
  // A key named twice in one object is a parse error: the watched parse reports it.
  const std::string text = content.str();
  const JsonWithDuplicate read = parse_json_noting_duplicate(text);
  const json& parsed_value = read.value;
  const std::optional<std::string>& duplicate = read.duplicate;
  if (parsed_value.is_discarded()) {
    auto plain = parse_json(text);
    return fail("could not parse run plan " + path.string() + ": " +
                (plain ? std::string("not JSON") : plain.error().message));
  }
  if (duplicate)
    return fail("could not parse run plan " + path.string() + ": duplicate field `" + *duplicate + "`");
  const json* parsed = &parsed_value;
  const json* list = nullptr;
  if (parsed->is_array()) list = &*parsed;
  if (parsed->is_object()) {
    const auto it = parsed->find("items");
    if (it == parsed->end())
      return fail("could not parse run plan " + path.string() + ": missing field `items` in struct RunPlan");
    list = &*it;
  }
  if (list == nullptr || !list->is_array())
    return fail("could not parse run plan " + path.string() + ": invalid type: expected struct RunPlan");
  std::vector<RunPlanItem> items;
  for (size_t i = 0; i < list->size(); ++i) {
    auto item = read_item((*list)[i], i);
    if (!item) return fail("could not parse run plan " + path.string() + ": " + item.error().message);
    items.push_back(std::move(*item));
  }
  return std::optional<std::vector<RunPlanItem>>(std::move(items));
}

Status save_run_plan(const fs::path& path, const std::vector<RunPlanItem>& items) {
  std::error_code ec;
  // A folder that cannot be made is named with the system's reason, not left for the write to hit.
  if (path.has_parent_path() && !fs::create_directories(path.parent_path(), ec) && ec)
    return fail("could not create run plan dir " + path.parent_path().string() + ": " + ec.message());
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& item : items) list.push_back(item_json(item));
  nlohmann::ordered_json plan = nlohmann::ordered_json::object();
  plan["items"] = std::move(list);
  std::string body;
  try {
    // Text that is not UTF-8 (a model's or a tool's bytes in a description) cannot be written as JSON.
    body = plan.dump(2) + "\n";
  } catch (const nlohmann::json::exception& e) {
    return fail("could not serialize run plan " + path.string() + ": " + e.what());
  }
  // A fresh private file beside the plan renamed over it: a crash mid-write never leaves a torn
  // plan, and a link planted beside or at the plan is never written through.
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  // A link where the plan goes is taken away (not followed) so the plan replaces it.
  if (fs::is_symlink(fs::symlink_status(path, ec))) fs::remove(path, ec);
  if (Status written = write_confined_file(folder, path.filename().string(), body); !written)
    return fail("could not write run plan " + path.string() + ": " + written.error().message);
  return {};
}

std::optional<std::string> run_plan_item_parent(const RunPlanItem& item) {
  if (!item.notes) return std::nullopt;
  const size_t at = item.notes->find("parent=");
  if (at == std::string::npos) return std::nullopt;
  size_t end = at + 7;
  while (end < item.notes->size() && !std::isspace(static_cast<unsigned char>((*item.notes)[end])) &&
         (*item.notes)[end] != ',' && (*item.notes)[end] != ';')
    ++end;
  return item.notes->substr(at + 7, end - at - 7);
}

size_t count_passing_items(const std::vector<RunPlanItem>& items) {
  size_t n = 0;
  for (const auto& it : items) n += it.passes ? 1 : 0;
  return n;
}

bool all_items_pass(const std::vector<RunPlanItem>& items) {
  return !items.empty() && count_passing_items(items) == items.size();
}

std::vector<std::string> plan_steps(std::string_view plan_text) {
  std::vector<std::string> steps;
  for (std::string_view line : text::split_lines(plan_text)) {
    std::string_view s = text::trim(line);
    while (!s.empty() && std::string_view("0123456789.)*- \t").find(s.front()) != std::string_view::npos)
      s.remove_prefix(1);
    for (std::string_view marker : {"[x]", "[X]", "[ ]"}) {
      if (s.starts_with(marker)) {
        s.remove_prefix(marker.size());
        break;
      }
    }
    s = text::trim(s);
    if (!s.empty()) steps.emplace_back(s);
  }
  return steps;
}

std::vector<RunPlanItem> plan_steps_to_items(const std::vector<std::string>& steps) {
  std::vector<RunPlanItem> items;
  if (steps.size() < 2) return items;
  for (size_t i = 0; i < steps.size(); ++i)
    items.push_back(RunPlanItem{std::to_string(i + 1), steps[i], {}, false, {}});
  return items;
}

std::optional<RunPlanItem> current_run_plan_item(const std::vector<RunPlanItem>& items) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].passes) continue;
    // Down to the deepest unfinished sub-item: a split child that is split again is worked through
    // its own children, so repeated splits reach the depth limit instead of re-splitting the child.
    size_t at = i;
    for (bool deeper = true; deeper;) {
      deeper = false;
      for (size_t j = at + 1; j < items.size() && !deeper; ++j)
        if (!items[j].passes && run_plan_item_parent(items[j]) == items[at].id) {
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
    if (run_plan_item_parent(item) == id) out.push_back(item);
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
  return "\n\nPERSISTENT RUN PLAN: " + std::to_string(count_passing_items(items)) + "/" +
         std::to_string(items.size()) +
         " item(s) passed. Work ONLY this highest-priority unfinished item in this iteration:\n- id: " +
         current->id + "\n- desc: " + current->desc +
         "\nDo not work ahead. Do not declare the run done while any plan item has passes=false. The system "
         "will "
         "flip passes only after existing verification accepts the work.";
}

nlohmann::json run_plan_event(const fs::path& path, const std::vector<RunPlanItem>& items, bool with_items) {
  nlohmann::json event = {{"type", "op_run_plan"},
                          {"path", path.string()},
                          {"passed", count_passing_items(items)},
                          {"total", items.size()},
                          {"done", all_items_pass(items)}};
  if (!with_items) return event;
  nlohmann::json list = nlohmann::json::array();
  for (const auto& item : items)
    list.push_back({{"id", item.id},
                    {"desc", item.desc},
                    {"passes", item.passes},
                    {"checks", item.checks},
                    {"notes", item.notes ? nlohmann::json(*item.notes) : nlohmann::json(nullptr)}});
  event["items"] = std::move(list);
  return event;
}

}  // namespace sivo::operator_::pipeline_steps
