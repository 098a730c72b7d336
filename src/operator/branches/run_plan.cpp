#include "operator/branches/run_plan.h"

#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "core/json.h"
#include "core/json_watch.h"
#include "core/text.h"

namespace sivo::operator_::branches {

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
  std::vector<std::set<std::string>> open;
  std::optional<std::string> duplicate;
  json::parser_callback_t watch = [&](int, json::parse_event_t event, json& value) {
    if (event == json::parse_event_t::object_start) open.emplace_back();
    if (event == json::parse_event_t::object_end && !open.empty()) open.pop_back();
    if (event == json::parse_event_t::key && !open.empty() && value.is_string() &&
        !open.back().insert(value.get<std::string>()).second && !duplicate)
      duplicate = value.get<std::string>();
    return true;
  };
  json parsed_value = parse_json_watched(text, watch);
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
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& item : items) list.push_back(item_json(item));
  nlohmann::ordered_json plan = nlohmann::ordered_json::object();
  plan["items"] = std::move(list);
  const std::string body = plan.dump(2) + "\n";
  const fs::path temp = path.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << body;
    if (!out) return fail("could not write run plan " + path.string());
  }
  fs::rename(temp, path, ec);
  if (ec) return fail("could not write run plan " + path.string() + ": " + ec.message());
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

}  // namespace sivo::operator_::branches
