#include "operator/branches/run_plan.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "core/json.h"
#include "core/text.h"

namespace sivo::operator_::branches {

namespace fs = std::filesystem;
using nlohmann::json;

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

Status save_run_plan(const fs::path& path, const std::vector<RunPlanItem>& items) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail("could not create run plan dir " + path.parent_path().string() + ": " + ec.message());
  }
  std::string text;
  try {
    // Keys keep the order they were written in (nlohmann's object sorts them, so the order is built
    // by hand for each item).
    std::ostringstream out;
    out << "{\n  \"items\": [";
    for (size_t i = 0; i < items.size(); ++i) {
      const RunPlanItem& it = items[i];
      out << (i == 0 ? "\n" : ",\n") << "    {\n";
      out << "      \"id\": " << json(it.id).dump() << ",\n";
      out << "      \"desc\": " << json(it.desc).dump() << ",\n";
      out << "      \"checks\": ";
      if (it.checks.empty()) {
        out << "[]";
      } else {
        out << "[";
        for (size_t c = 0; c < it.checks.size(); ++c)
          out << (c == 0 ? "\n" : ",\n") << "        " << json(it.checks[c]).dump();
        out << "\n      ]";
      }
      out << ",\n      \"passes\": " << (it.passes ? "true" : "false");
      if (it.notes) out << ",\n      \"notes\": " << json(*it.notes).dump();
      out << "\n    }";
    }
    out << (items.empty() ? "]" : "\n  ]") << "\n}";
    text = out.str();
  } catch (const std::exception& e) {
    return fail("could not serialize run plan " + path.string() + ": " + e.what());
  }
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (file) file << text << "\n";
  if (!file) {
    const std::error_code ec(errno, std::generic_category());
    return fail("could not write run plan " + path.string() + ": " + ec.message());
  }
  return {};
}

Result<std::optional<std::vector<RunPlanItem>>> load_run_plan(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::optional<std::vector<RunPlanItem>>{};
  std::ifstream file(path, std::ios::binary);
  if (!file) return fail("could not read run plan " + path.string());
  std::stringstream buffer;
  buffer << file.rdbuf();
  Result<json> parsed = parse_json(buffer.str());
  if (!parsed || !parsed->is_object() || !parsed->contains("items") || !(*parsed)["items"].is_array())
    return fail("could not parse run plan " + path.string());
  std::vector<RunPlanItem> items;
  for (const auto& one : (*parsed)["items"]) {
    if (!one.is_object())
      return fail("could not parse run plan " + path.string() + ": an item is not an object");
    RunPlanItem item;
    item.id = one.value("id", "");
    item.desc = one.value("desc", "");
    if (one.contains("checks") && one["checks"].is_array())
      for (const auto& c : one["checks"])
        if (c.is_string()) item.checks.push_back(c.get<std::string>());
    item.passes = one.value("passes", false);
    if (one.contains("notes") && one["notes"].is_string()) item.notes = one["notes"].get<std::string>();
    items.push_back(std::move(item));
  }
  return std::optional<std::vector<RunPlanItem>>(std::move(items));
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
