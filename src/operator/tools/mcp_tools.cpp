#include "operator/tools/mcp_tools.h"

#include "core/json.h"
#include "db/settings_document.h"
#include "db/settings_store.h"
#include "server/auth/crypto_kit.h"
#include "tools/mcp/mcp_config.h"
#include "tools/mcp/mcp_tools.h"

namespace sivo::operator_ {
namespace {

using nlohmann::json;
constexpr std::string_view kApprovalsKey = "mcp_approved_project_servers";

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string box_text(db::Database* db, int64_t account) {
  if (db == nullptr) return {};
  const json settings = db::read_setting_document(*db, account, "integrations_settings");
  if (!settings.is_object()) return {};
  const auto box = settings.find("mcp_config");
  return box != settings.end() && box->is_string() ? box->get<std::string>() : std::string();
}

bool approved(db::Database& db, int64_t account, const std::string& hash) {
  const json list = db::read_setting_document(db, account, kApprovalsKey);
  if (!list.is_array()) return false;
  for (const auto& h : list) {
    if (h == hash) return true;
  }
  return false;
}

Status remember_approval(db::Database& db, int64_t account, const std::string& hash) {
  json list = db::read_setting_document(db, account, kApprovalsKey);
  if (!list.is_array()) list = json::array();
  list.push_back(hash);
  RequestContext ctx;
  ctx.account_id = account;
  return db::upsert_setting(db, &ctx, account, kApprovalsKey, dump_json(list));
}

std::string what_it_runs(const tools::McpServer& server) {
  if (tools::mcp_server_runs_here(server)) {
    std::string line = *server.command;
    for (const auto& arg : server.args) line += " " + arg;
    return "run `" + line + "`";
  }
  return "call " + server.url.value_or("(no url)");
}

std::string pretty(const json& value) {
  try {
    return value.dump(2, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception&) {
    return dump_json(value);
  }
}

}  // namespace

bool is_mcp_tool(std::string_view name) { return name == "mcp_list_tools" || name == "mcp_call_tool"; }

std::string mcp_definition_hash(const tools::McpServer& server) {
  return hex(server::auth::sha256({server.source, "\n", server.name, "\n", server.definition_text}));
}

std::string run_mcp_tool(McpToolServices& s, RunContext& run, std::string_view tool, const json& args,
                         const std::filesystem::path& project) {
  auto text_of = [&args](const char* key) {
    const auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const auto servers =
      tools::load_mcp_servers({project.string(), s.home}, box_text(s.db, run.account_id), s.env);
  // Project servers wait for the owner's yes to exactly this definition.
  const tools::McpServerAdmission admit = [&](const tools::McpServer& server) -> Status {
    if (!server.from_project) return {};
    const std::string hash = mcp_definition_hash(server);
    if (s.db != nullptr && approved(*s.db, run.account_id, hash)) return {};
    const std::string description = "start the MCP server `" + server.name + "` defined in " + server.source +
                                    " (it would " + what_it_runs(server) + "; definition " +
                                    hash.substr(0, 12) + ")";
    if (s.db == nullptr || !s.ask_owner || !s.ask_owner(run, description)) {
      return fail("MCP server `" + server.name + "` comes from the project file " + server.source +
                  " and the owner has not approved it, so it was not started. Ask the owner to approve it.");
    }
    if (auto saved = remember_approval(*s.db, run.account_id, hash); !saved) {
      return fail("the approval of MCP server `" + server.name +
                  "` could not be saved: " + saved.error().message);
    }
    return {};
  };
  if (tool == "mcp_list_tools") {
    auto listed = tools::run_mcp_list_tools(servers, text_of("server_name"), s.transport, admit);
    if (!listed) return "Error listing MCP tools: " + listed.error().message;
    return pretty(*listed);
  }
  const auto arguments = args.find("arguments");
  auto called =
      tools::run_mcp_call_tool(servers, text_of("server_name"), text_of("tool_name"),
                               arguments == args.end() ? json::object() : *arguments, s.transport, admit);
  if (!called) return "Error calling MCP tool: " + called.error().message;
  return pretty(*called);
}

std::vector<tools::McpServer> load_account_mcp_servers(McpToolServices& s, int64_t account_id,
                                                       const std::filesystem::path& project) {
  return tools::load_mcp_servers({project.string(), s.home}, box_text(s.db, account_id), s.env);
}

Result<json> run_mcp_route_request(McpToolServices& s, int64_t account_id, std::string_view tool,
                                   std::string_view server_name, std::string_view tool_name,
                                   const json& arguments, const std::filesystem::path& project) {
  const auto servers = load_account_mcp_servers(s, account_id, project);
  const tools::McpServerAdmission admit = [&](const tools::McpServer& server) -> Status {
    if (!server.from_project) return {};
    if (s.db != nullptr && approved(*s.db, account_id, mcp_definition_hash(server))) return {};
    return fail("MCP server `" + server.name + "` comes from the project file " + server.source +
                " and the owner has not approved it, so it was not started.");
  };
  if (tool == "mcp_list_tools") return tools::run_mcp_list_tools(servers, server_name, s.transport, admit);
  return tools::run_mcp_call_tool(servers, server_name, tool_name, arguments, s.transport, admit);
}

}  // namespace sivo::operator_
