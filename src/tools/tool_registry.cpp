// The tool registry and its reading of the data file.
#include "tools/tool_registry.h"

#include <algorithm>
#include <stdexcept>

#include "core/json_depth.h"
#include "sivo_tools_embedded.h"

namespace sivo::tools {
namespace {

using nlohmann::json;

std::optional<ToolKind> kind_from_name(std::string_view name) {
  if (name == "base") return ToolKind::base;
  if (name == "action") return ToolKind::action;
  if (name == "catalogue") return ToolKind::catalogue;
  if (name == "named") return ToolKind::named;
  if (name == "closing") return ToolKind::closing;
  return std::nullopt;
}

std::optional<ToolAccess> access_from_word(std::string_view word) {
  for (const auto access : {ToolAccess::read_only, ToolAccess::read_write, ToolAccess::destructive}) {
    if (tool_access_word(access) == word) return access;
  }
  return std::nullopt;
}

json schema_of(const json& entry) {
  if (!entry.contains("parameters")) return nullptr;
  return json{{"description", entry.at("description")},
              {"parameters", entry.at("parameters")},
              {"required", entry.at("required")}};
}

Result<ToolSpec> spec_from_entry(const json& entry) {
  if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string()) {
    return fail("a tool entry without a name");
  }
  ToolSpec spec;
  spec.name = entry["name"].get<std::string>();
  const auto kind = kind_from_name(entry.value("kind", ""));
  if (!kind) return fail("tool " + spec.name + " has an unknown kind");
  spec.kind = *kind;
  spec.read_only = entry.value("read_only", false);
  spec.default_on = entry.value("default_on", false);
  if (entry.contains("offer")) spec.offer = entry["offer"].get<uint32_t>();
  spec.group = entry.value("group", "");
  spec.outside_content = entry.value("outside_content", false);
  spec.schema = schema_of(entry);
  if (entry.contains("extended")) spec.extended_schema = schema_of(entry["extended"]);
  if (entry.contains("max_output_chars")) {
    spec.operator_tool = true;
    spec.max_output_chars = entry["max_output_chars"].get<uint64_t>();
    const auto access = access_from_word(entry.value("access", ""));
    if (!access) return fail("tool " + spec.name + " has an unknown access word");
    spec.access = *access;
    spec.concurrent_safe = entry.value("concurrent_safe", false);
  }
  return spec;
}

}  // namespace

Result<ToolRegistry> ToolRegistry::from_json(std::string_view text) {
  const json entries = parse_json_or_discarded(text);
  if (!entries.is_array()) return fail("the tool data is not a JSON array");
  ToolRegistry registry;
  for (const auto& entry : entries) {
    Result<ToolSpec> spec;
    try {
      spec = spec_from_entry(entry);
    } catch (const json::exception& e) {
      return fail(std::string("a malformed tool entry: ") + e.what());
    }
    if (!spec) return std::unexpected(spec.error());
    if (auto added = registry.add(std::move(*spec)); !added) return std::unexpected(added.error());
  }
  return registry;
}

Status ToolRegistry::add(ToolSpec spec) {
  if (index_.contains(spec.name)) return fail("tool " + spec.name + " is already registered");
  index_.emplace(spec.name, tools_.size());
  tools_.push_back(std::move(spec));
  return {};
}

void ToolRegistry::replace(ToolSpec spec) {
  if (const auto it = index_.find(spec.name); it != index_.end()) {
    tools_[it->second] = std::move(spec);
    return;
  }
  index_.emplace(spec.name, tools_.size());
  tools_.push_back(std::move(spec));
}

const ToolSpec* ToolRegistry::find(std::string_view name) const {
  const auto it = index_.find(name);
  return it == index_.end() ? nullptr : &tools_[it->second];
}

bool ToolRegistry::is_registered(std::string_view name) const {
  const ToolSpec* spec = find(name);
  return spec != nullptr && spec->kind != ToolKind::closing;
}

std::vector<std::string_view> ToolRegistry::names() const {
  std::vector<std::string_view> out;
  for (const auto& spec : tools_) {
    if (spec.kind != ToolKind::closing) out.emplace_back(spec.name);
  }
  return out;
}

std::vector<const ToolSpec*> ToolRegistry::offered(ToolKind kind) const {
  std::vector<const ToolSpec*> out;
  for (const auto& spec : tools_) {
    if (spec.kind == kind && spec.offer) out.push_back(&spec);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const ToolSpec* a, const ToolSpec* b) { return *a->offer < *b->offer; });
  return out;
}

// The data file is compiled in; a fault in it is a build fault, not a run-time condition.
const ToolRegistry& builtin_tool_registry() {
  static const ToolRegistry kRegistry = [] {
    auto registry = ToolRegistry::from_json(resources::tools_json());
    if (!registry) throw std::logic_error("the embedded tool data is invalid: " + registry.error().message);
    return std::move(*registry);
  }();
  return kRegistry;
}

bool is_registered_tool(std::string_view name) { return builtin_tool_registry().is_registered(name); }

bool is_operator_tool(std::string_view name) {
  const ToolSpec* spec = builtin_tool_registry().find(name);
  return spec != nullptr && spec->operator_tool;
}

std::vector<std::string_view> operator_tool_names() {
  std::vector<std::string_view> names;
  for (const auto& spec : builtin_tool_registry().tools()) {
    if (spec.operator_tool) names.push_back(spec.name);
  }
  return names;
}

bool brings_outside_content(std::string_view name) {
  const ToolSpec* spec = builtin_tool_registry().find(name);
  return spec != nullptr && spec->outside_content;
}

uint64_t tool_max_output_chars(std::string_view name) {
  const ToolSpec* spec = builtin_tool_registry().find(name);
  return spec != nullptr && spec->operator_tool ? spec->max_output_chars : kDefaultToolOutputLimit;
}

std::string_view tool_access_word(ToolAccess access) {
  switch (access) {
    case ToolAccess::read_only: return "read-only";
    case ToolAccess::destructive: return "destructive";
    case ToolAccess::read_write: break;
  }
  return "read-write";
}

}  // namespace sivo::tools
