// The tool registry: every tool the operator knows, by name, in registry order, with its kind, its
// read-only and default-on flags, its place in the offered catalogue and its parameter table. It
// is filled from one embedded data file (resources/tools.json); a name is registered once. The
// tool-call parser, the native tool catalogue and the definitions read it.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace sivo::tools {

enum class ToolKind {
  base,       // offered to every request, read-only
  action,     // offered outside the research phase
  catalogue,  // offered by its flags and group
  named,      // a name model text may call, not offered in the catalogue
  closing,    // the code agent's closing tool: offered to it alone, not a callable name
};

// How an operator tool touches things: only reads, reads and writes, or can remove or overwrite
// what is hard to get back.
enum class ToolAccess { read_only, read_write, destructive };

// The operator's default output limit for a name outside the registry.
inline constexpr uint64_t kDefaultToolOutputLimit = 10000;

struct ToolSpec {
  std::string name;
  ToolKind kind = ToolKind::named;
  bool read_only = false;
  bool default_on = false;
  std::optional<uint32_t> offer;  // position in the offered catalogue
  std::string group;              // the catalogue group ("files", "vision", ...)
  // Its output is written outside the machine (a page, a search, a mail, a server's tool): it
  // reaches the model fenced as data, and a run that read it asks before sending data outward.
  bool outside_content = false;
  // {description, parameters (rows), required}; null when the tool has no definition.
  nlohmann::json schema;
  nlohmann::json extended_schema;  // the alternative form under SIVO_FILE_AND_VISION_TOOLS
  // Operator tools (the rows the operator's executor dispatches, in registry order) carry these.
  bool operator_tool = false;
  uint64_t max_output_chars = kDefaultToolOutputLimit;  // UTF-8 bytes callers keep of a result
  ToolAccess access = ToolAccess::read_write;
  bool concurrent_safe = false;  // only looks at its own inputs: may run beside other calls
};

class ToolRegistry {
 public:
  // A registry from the data file's text: a JSON array of tool entries in registry order.
  static Result<ToolRegistry> from_json(std::string_view text);

  // Adds a tool at the end; a name already registered is refused.
  Status add(ToolSpec spec);
  // Swaps the entry of the same name in place, or adds it at the end. For tests that need a
  // tool the data file does not hold, or another form of one it holds.
  void replace(ToolSpec spec);

  const ToolSpec* find(std::string_view name) const;
  // True when `name` equals a callable tool name byte for byte (every kind but the closing tool).
  bool is_registered(std::string_view name) const;
  // The callable tool names in registry order.
  std::vector<std::string_view> names() const;
  // The tools of one kind in catalogue order.
  std::vector<const ToolSpec*> offered(ToolKind kind) const;
  const std::vector<ToolSpec>& tools() const { return tools_; }

 private:
  std::vector<ToolSpec> tools_;
  std::map<std::string, size_t, std::less<>> index_;
};

// The registry of the embedded data file, built once on first use and never changed after.
const ToolRegistry& builtin_tool_registry();

// True when `name` is an operator tool (exact, case-sensitive).
bool is_operator_tool(std::string_view name);
// The operator tool names in registry (dispatch) order.
std::vector<std::string_view> operator_tool_names();
// The tool's output limit; kDefaultToolOutputLimit for a name outside the registry.
uint64_t tool_max_output_chars(std::string_view name);
// True when the registry marks `name` as a tool that brings in outside content (exact,
// case-sensitive); false for a name outside the registry.
bool brings_outside_content(std::string_view name);
// "read-only", "read-write" or "destructive".
std::string_view tool_access_word(ToolAccess access);

// builtin_tool_registry().is_registered(name): the tool-call parser's test of a name.
bool is_registered_tool(std::string_view name);

}  // namespace sivo::tools
