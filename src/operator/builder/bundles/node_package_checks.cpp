#include "operator/builder/bundles/node_package_checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/text.h"
#include "operator/code_checks/node_sources.h"
#include "operator/text/request/words.h"
#include "core/text_scan.h"

namespace sivo::operator_::bundles {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 4> kDependencySections = {"dependencies", "devDependencies",
                                                                 "optionalDependencies", "peerDependencies"};
constexpr std::array<std::string_view, 2> kBundleSections = {"bundleDependencies", "bundledDependencies"};
constexpr std::array<std::string_view, 6> kNoDependencyPhrases = {
    "no dependencies",   "without dependencies",     "no external dependencies",
    "dependency-free",   "must not add dependencies", "must not use dependencies"};

using sivo::text::contains;

bool blank(std::string_view s) { return text::trim(s).empty(); }

std::string file_name(const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  return name.empty() ? path : name;
}

}  // namespace

std::optional<std::string> node_package_json_defect(std::string_view task, const json& package,
                                                    const std::vector<std::string>& deliverables) {
  const std::string lower = text::ascii_lower(task);
  if (!package.is_object()) return std::string("package.json must be a JSON object");
  size_t declared = 0;
  for (std::string_view section : kDependencySections) {
    const std::string key(section);
    if (!package.contains(key)) continue;
    const json& deps = package[key];
    if (!deps.is_object()) return fmt::format("package.json {} must be a JSON object when present", key);
    for (const auto& [name, value] : deps.items()) {
      if (!value.is_string()) return fmt::format("package.json dependency {} must have a real version string", name);
      const std::string v = value.get<std::string>();
      if (v.starts_with("file:") || v.starts_with("./") || v.starts_with("../"))
        return fmt::format(
            "package.json lists local project file {} as an npm dependency ({}); use a relative require/import "
            "instead",
            name, v);
      ++declared;
    }
  }
  for (std::string_view section : kBundleSections) {
    const std::string key(section);
    if (!package.contains(key)) continue;
    const json& value = package[key];
    if (value.is_boolean()) {
      declared += value.get<bool>() ? 1 : 0;
    } else if (value.is_array()) {
      for (const json& name : value)
        if (!name.is_string() || blank(name.get<std::string>()))
          return fmt::format("package.json {} must contain only non-empty package names", key);
      declared += value.size();
    } else {
      return fmt::format("package.json {} must be an array of package names or a boolean when present", key);
    }
  }
  if (declared > 0 && std::ranges::any_of(kNoDependencyPhrases, [&](std::string_view p) { return contains(lower, p); }))
    return std::string("package.json invents dependencies even though the task explicitly requires none");
  if (contains(lower, "express")) {
    const json::json_pointer express("/dependencies/express");
    if (!package.contains(express) || !package[express].is_string() || blank(package[express].get<std::string>()))
      return std::string("package.json must list the requested Express runtime in dependencies");
  }
  if (package.value("type", json()) == json("module") &&
      (contains(lower, "require(") || contains(lower, " requiring ./") || contains(lower, " requires ./")))
    return std::string(
        "package.json cannot set type=module when the task explicitly requires CommonJS require(...) wiring");
  if (contains(lower, "start")) {
    const json::json_pointer start("/scripts/start");
    std::string command;
    if (package.contains(start) && package[start].is_string())
      command = std::string(text::trim(package[start].get<std::string>()));
    if (command.empty())
      return std::string("package.json needs a non-empty scripts.start command because the task says the app must start");
    // Only a quoted command counts as the exact one: an unquoted phrase has no clear end.
    const std::optional<std::string> exact = code_checks::extract_value_after_keyword(
        task,
        {"start script exactly", "start script must be exactly", "scripts.start exactly", "scripts.start must be exactly"},
        true);
    if (exact && *exact != command)
      return fmt::format("package.json scripts.start is {}, but the task requires exactly {}", command, *exact);
    const bool launches_entry = std::ranges::any_of(deliverables, [&](const std::string& d) {
      return code_checks::entry_file_rank(d) == 2 && contains(command, file_name(d));
    });
    if (!launches_entry) return std::string("package.json scripts.start must launch the explicitly declared Node entry file");
  }
  return std::nullopt;
}

}  // namespace sivo::operator_::bundles
