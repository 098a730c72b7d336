// Reading MCP server definitions from the configuration files and the Connections box.
#include "tools/mcp/mcp_config.h"

#include <fstream>
#include <iostream>
#include <iterator>

#include "core/json.h"
#include "core/text.h"

namespace sivo::tools {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string expanded(std::string_view raw, const Env* expand) {
  return expand != nullptr ? expand_env_refs(raw, *expand) : std::string(raw);
}

std::optional<std::string> non_empty(std::string value) {
  if (value.empty()) return std::nullopt;
  return value;
}

NameValueList read_pairs(const json& object, const Env* expand) {
  NameValueList out;
  for (const auto& [key, value] : object.items()) {
    if (value.is_string()) out.emplace_back(key, expanded(value.get_ref<const std::string&>(), expand));
  }
  return out;
}

McpTool declared_tool(std::string name, const json& body) {
  McpTool tool;
  tool.name = std::move(name);
  tool.input_schema = json{{"type", "object"}};
  if (!body.is_object()) return tool;
  if (const auto d = body.find("description"); d != body.end() && d->is_string()) tool.description = *d;
  for (const char* key : {"inputSchema", "input_schema"}) {
    if (const auto s = body.find(key); s != body.end()) {
      tool.input_schema = *s;
      break;
    }
  }
  return tool;
}

std::vector<McpTool> declared_tools(const json& tools) {
  std::vector<McpTool> out;
  if (tools.is_array()) {
    for (const auto& element : tools) {
      if (!element.is_object()) continue;
      const auto n = element.find("name");
      if (n == element.end() || !n->is_string()) continue;
      const std::string name(text::trim(n->get_ref<const std::string&>()));
      if (name.empty()) continue;
      out.push_back(declared_tool(name, element));
    }
  } else if (tools.is_object()) {
    for (const auto& [key, body] : tools.items()) out.push_back(declared_tool(key, body));
  }
  return out;
}

const json* member(const json& entry, const char* key, json::value_t type) {
  if (!entry.is_object()) return nullptr;
  const auto it = entry.find(key);
  if (it == entry.end() || it->type() != type) return nullptr;
  return &*it;
}

std::optional<std::string> read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(in)), {});
  if (in.bad() || !text::is_valid_utf8(content)) return std::nullopt;
  return content;
}

// Appends each server whose name is not yet listed.
void append_new(std::vector<McpServer>& list, std::vector<McpServer> more) {
  for (auto& server : more) {
    bool seen = false;
    for (const auto& have : list) seen = seen || have.name == server.name;
    if (!seen) list.push_back(std::move(server));
  }
}

}  // namespace

std::string expand_env_refs(std::string_view text, const Env& env) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t open = text.find("${", pos);
    if (open == std::string_view::npos) break;
    const size_t close = text.find('}', open + 2);
    if (close == std::string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    // The variable is one the person named in their server's configuration, not one of ours.
    out += env.get_named_by_user(text.substr(open + 2, close - open - 2)).value_or("");
    pos = close + 1;
  }
  out.append(text.substr(pos));
  return out;
}

std::optional<McpServer> parse_mcp_server_entry(std::string_view name, const json& entry, const Env* expand) {
  McpServer server;
  server.name = std::string(text::trim(name));
  if (server.name.empty()) return std::nullopt;
  if (const auto* url = member(entry, "url", json::value_t::string)) {
    server.url = non_empty(std::string(text::trim(expanded(url->get_ref<const std::string&>(), expand))));
  }
  if (const auto* command = member(entry, "command", json::value_t::string)) {
    server.command =
        non_empty(std::string(text::trim(expanded(command->get_ref<const std::string&>(), expand))));
  }
  if (const auto* args = member(entry, "args", json::value_t::array)) {
    for (const auto& arg : *args) {
      if (arg.is_string()) server.args.push_back(expanded(arg.get_ref<const std::string&>(), expand));
    }
  }
  if (const auto* type = member(entry, "type", json::value_t::string)) {
    server.server_type = type->get<std::string>();
  } else {
    server.server_type = server.url ? "remote" : "local";
  }
  const auto* enabled = member(entry, "enabled", json::value_t::boolean);
  const auto* disabled = member(entry, "disabled", json::value_t::boolean);
  if (enabled != nullptr && !enabled->get<bool>()) {
    server.enabled = false;
  } else {
    server.enabled = !(disabled != nullptr && disabled->get<bool>());
  }
  if (entry.is_object()) {
    if (const auto tools = entry.find("tools"); tools != entry.end()) server.tools = declared_tools(*tools);
  }
  if (const auto* env = member(entry, "env", json::value_t::object)) server.env = read_pairs(*env, expand);
  if (const auto* headers = member(entry, "headers", json::value_t::object))
    server.headers = read_pairs(*headers, expand);
  if (const auto* cwd = member(entry, "cwd", json::value_t::string)) {
    server.cwd = non_empty(std::string(text::trim(cwd->get_ref<const std::string&>())));
  }
  server.definition_text = dump_json(entry);
  return server;
}

std::vector<McpServer> parse_mcp_servers(const json& document, const Env* expand) {
  const json* list = &document;
  if (document.is_object()) {
    for (const char* key : {"mcp", "mcpServers", "servers"}) {
      if (const auto it = document.find(key); it != document.end()) {
        list = &*it;
        break;
      }
    }
  }
  std::vector<McpServer> out;
  if (list->is_array()) {
    for (const auto& element : *list) {
      const auto* name = member(element, "name", json::value_t::string);
      if (name == nullptr) continue;
      if (auto server = parse_mcp_server_entry(name->get_ref<const std::string&>(), element, expand)) {
        out.push_back(std::move(*server));
      }
    }
  } else if (list->is_object()) {
    bool any_server = false;
    for (const auto& [key, value] : list->items()) {
      any_server = any_server || (value.is_object() && (value.contains("url") || value.contains("command")));
    }
    if (!any_server) return out;
    for (const auto& [key, value] : list->items()) {
      if (auto server = parse_mcp_server_entry(key, value, expand)) out.push_back(std::move(*server));
    }
  }
  return out;
}

std::vector<McpServer> load_mcp_config_files(const McpConfigFolders& folders, const Env& env) {
  struct Source {
    fs::path path;
    bool project;
  };
  std::vector<Source> sources;
  if (!text::trim(folders.project).empty()) {
    const fs::path project(folders.project);
    for (const char* file : {".sivo/mcp.json", ".mcp.json", "opencode.json", ".opencode/mcp.json"}) {
      sources.push_back({project / file, true});
    }
  }
  if (!folders.home.empty()) {
    for (const char* file : {".sivora/mcp.json", ".sivo/mcp.json"})
      sources.push_back({folders.home / file, false});
  }
  std::vector<McpServer> servers;
  for (const auto& source : sources) {
    const auto content = read_text_file(source.path);
    if (!content) continue;
    const auto document = parse_json(*content);
    if (!document) {
      std::cerr << "[mcp] " << source.path.string() << " is not valid JSON; skipping it\n";
      continue;
    }
    auto found = parse_mcp_servers(*document, source.project ? nullptr : &env);
    for (auto& server : found) {
      server.source = source.path.string();
      server.from_project = source.project;
    }
    append_new(servers, std::move(found));
  }
  return servers;
}

std::vector<McpServer> load_mcp_servers(const McpConfigFolders& folders, std::string_view box_text,
                                        const Env& env) {
  auto servers = load_mcp_config_files(folders, env);
  const std::string_view box = text::trim(box_text);
  if (box.empty()) return servers;
  const auto document = parse_json(box);
  if (!document) {
    std::cerr << "[mcp] the MCP box in Connections does not hold valid JSON: " << document.error().message
              << "\n";
    return servers;
  }
  auto found = parse_mcp_servers(*document, &env);
  for (auto& server : found) server.source = "Settings > Connections";
  append_new(servers, std::move(found));
  return servers;
}

Result<McpServer> select_mcp_server(const std::vector<McpServer>& servers, std::string_view name) {
  if (servers.empty()) {
    return fail(
        "No MCP servers are set up yet. Add one in Settings > Connections, or write .sivo/mcp.json in the "
        "project.");
  }
  const std::string wanted(text::trim(name));
  if (!wanted.empty()) {
    for (const auto& server : servers) {
      if (server.name != wanted) continue;
      if (!server.enabled) return fail("MCP server `" + server.name + "` is disabled.");
      return server;
    }
    return fail("MCP server `" + wanted + "` is not configured.");
  }
  for (const auto& server : servers) {
    if (server.enabled) return server;
  }
  return fail("MCP servers are configured, but none are enabled.");
}

}  // namespace sivo::tools
