#include "api/operator/safety_routes.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

#include "api/common/json_answer.h"
#include "api/common/json_body.h"
#include "api/operator/node_verification.h"
#include "api/operator/route_kit.h"
#include "core/confined_path.h"
#include "core/json.h"
#include "core/json_depth.h"
#include "core/log.h"
#include "core/redact.h"
#include "core/text.h"
#include "core/time.h"
#include "core/workspace_roots.h"
#include "db/settings_store.h"
#include "http/query_params.h"
#include "operator/door/jobs.h"
#include "operator/door/model.h"
#include "operator/door/run.h"
#include "operator/door/texts.h"
#include "operator/door/tools.h"
#include "server/app_state.h"
#include "server/auth/audit_log.h"
#include "server/auth/token_checks.h"
#include "server/blocking_work.h"
#include "server/outbound_fetch.h"
#include "tools/mcp/mcp_tools.h"

namespace sivo::api::operator_routes {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace op = sivo::operator_;
using asio::awaitable;
using nlohmann::json;

constexpr uint64_t kVerifyReadLimit = 1024 * 1024;

int64_t now_seconds(const server::AppState& state) {
  return std::max<int64_t>(unix_seconds(state.auth.clock->system_now()), 0);
}

json default_permissions() {
  return json{{"mode", "standard"},
              {"allow", json::array({"read_file", "list_files", "search_content", "list_agents"})},
              {"ask", json::array({"bash", "write_file", "edit_file", "delete_file", "browser_open",
                                   "computer_click"})},
              {"deny", json::array({"rm -rf /", "shutdown", "reboot", "mkfs"})},
              {"auto_approve_read_only", true},
              {"auto_approve_safe_bash", true},
              {"sandbox_bash", false}};
}

awaitable<http::Response> get_permissions(http::Request& request, server::AppState& state) {
  auto read = [&state, account = request.context.account_id]() -> json {
    if (!state.database) return default_permissions();
    RequestContext ctx;
    ctx.account_id = account;
    const auto stored = db::get_setting(*state.database, &ctx, account, "permissions");
    if (!stored) return default_permissions();
    json parsed = parse_json_or_discarded(*stored);
    return parsed.is_discarded() ? default_permissions() : parsed;
  };
  co_return common::json_answer(200, co_await server::run_blocking_work(state, read));
}

awaitable<http::Response> post_permissions(http::Request& request, server::AppState& state) {
  if (!server::auth::require_device_user(server::auth::TokenKeys(state), request))
    co_return server::auth::auth_required_response();
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  auto store = [&state, account = request.context.account_id, text = dump_json(std::get<json>(parsed))] {
    if (!state.database) return false;
    RequestContext ctx;
    ctx.account_id = account;
    return db::upsert_setting(*state.database, &ctx, account, "permissions", text).has_value();
  };
  (void)co_await server::run_blocking_work(state, store);
  co_return common::json_answer(200, json{{"ok", true}});
}

awaitable<void> revert_bypass_after(server::AppState& state, uint64_t generation,
                                    std::chrono::seconds window) {
  asio::steady_timer timer(co_await asio::this_coro::executor, window);
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  if (op::operator_state(state).bypass.expire(generation))
    log::err("[Security] bypass mode auto-reverted after " + std::to_string(window.count()) + "s TTL");
}

// The owner's bypass switch: on for one window from now, each switch-on replacing the last, and
// every change kept in the audit trail.
awaitable<http::Response> post_bypass(http::Request& request, server::AppState& state) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  const bool enabled = body.is_object() && body.contains("enabled") && body["enabled"].is_boolean() &&
                       body["enabled"].get<bool>();
  op::PermissionBypass& bypass = op::operator_state(state).bypass;
  const std::chrono::seconds window = op::permission_bypass_window(node_env(state));
  if (enabled) {
    const uint64_t generation = bypass.enable(state.auth.clock->steady_now() + window);
    asio::co_spawn(co_await asio::this_coro::executor, revert_bypass_after(state, generation, window),
                   asio::detached);
  } else {
    bypass.disable();
  }
  auto audit = [&state, enabled] {
    server::auth::record_route_audit_entry(state.database.get(), &state.route_audit, "api",
                                           "permissions_bypass", enabled ? "enabled=true" : "enabled=false",
                                           now_seconds(state));
    return true;
  };
  (void)co_await server::run_blocking_work(state, audit);
  co_return common::json_answer(
      200, json{{"bypass_enabled", enabled}, {"auto_revert_secs", enabled ? window.count() : 0}});
}

awaitable<http::Response> get_audit(http::Request&, server::AppState& state) {
  auto read = [&state]() -> json {
    json entries = json::array();
    json events = json::array();
    // The stored rows; without a database, a failed read or no row, the node's own list.
    std::optional<std::vector<server::auth::AuditEntry>> rows;
    if (state.database) rows = server::auth::read_newest_audit_entries(*state.database, 100);
    if (!rows || rows->empty()) rows = state.route_audit.newest(100);
    for (const auto& row : *rows)
      entries.push_back({{"timestamp", row.timestamp},
                         {"agent_id", row.agent_id},
                         {"tool_name", row.tool_name},
                         {"args_summary", row.args_summary},
                         {"result", row.result}});
    if (state.database) {
      if (auto stored = db::get_setting(*state.database, nullptr, kOwnerAccountId, "security_events")) {
        json parsed = parse_json_or_discarded(*stored);
        if (parsed.is_array()) events = std::move(parsed);
      }
    }
    return json{{"entries", entries}, {"security_events", events}};
  };
  co_return common::json_answer(200, co_await server::run_blocking_work(state, read));
}

// The MCP routes' project folder: the node's working folder, empty when it cannot be read.
fs::path working_folder() {
  std::error_code ec;
  fs::path here = fs::current_path(ec);
  return ec ? fs::path() : here;
}

bool names_secret(std::string_view name) {
  const std::string lower = text::ascii_lower(name);
  for (const std::string_view word :
       {"key", "token", "secret", "password", "passwd", "auth", "sig", "credential"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

}  // namespace

std::string mask_url_secrets(std::string_view url) {
  std::string out(url);
  // user:password@ of the authority
  if (const size_t scheme = out.find("://"); scheme != std::string::npos) {
    const size_t host_start = scheme + 3;
    const size_t host_end = out.find_first_of("/?#", host_start);
    const size_t at = out.rfind('@', host_end == std::string::npos ? out.size() : host_end);
    if (at != std::string::npos && at >= host_start) out.replace(host_start, at - host_start, "****");
  }
  const size_t query = out.find('?');
  if (query == std::string::npos) return out;
  std::string rebuilt = out.substr(0, query + 1);
  const size_t fragment = out.find('#', query);
  const std::string params =
      out.substr(query + 1, fragment == std::string::npos ? std::string::npos : fragment - query - 1);
  size_t start = 0;
  while (start <= params.size()) {
    size_t end = params.find('&', start);
    if (end == std::string::npos) end = params.size();
    const std::string pair = params.substr(start, end - start);
    const size_t eq = pair.find('=');
    if (eq != std::string::npos && names_secret(pair.substr(0, eq)))
      rebuilt += pair.substr(0, eq + 1) + "****";
    else
      rebuilt += pair;
    if (end < params.size()) rebuilt += '&';
    start = end + 1;
  }
  if (fragment != std::string::npos) rebuilt += out.substr(fragment);
  return rebuilt;
}

std::vector<std::string> mask_argument_secrets(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  bool value_is_secret = false;
  for (const auto& arg : args) {
    if (value_is_secret && !arg.starts_with("-")) {
      out.push_back("****");
      value_is_secret = false;
      continue;
    }
    value_is_secret = false;
    if (arg.find("://") != std::string::npos) {
      out.push_back(mask_url_secrets(arg));
      continue;
    }
    if (const size_t eq = arg.find('='); eq != std::string::npos && names_secret(arg.substr(0, eq))) {
      out.push_back(arg.substr(0, eq + 1) + "****");
      continue;
    }
    if (arg.starts_with("-") && names_secret(arg)) value_is_secret = true;
    out.push_back(redact::mask_secrets_in_text(arg));
  }
  return out;
}

json mcp_server_view(const tools::McpServer& server) {
  return json{{"name", server.name},
              {"server_type", server.server_type},
              {"command", server.command ? json(*server.command) : json(nullptr)},
              {"url", server.url ? json(mask_url_secrets(*server.url)) : json(nullptr)},
              {"enabled", server.enabled},
              {"tools", tools::serialize_mcp_tools(server.tools)},
              {"args", mask_argument_secrets(server.args)},
              {"cwd", server.cwd ? json(*server.cwd) : json(nullptr)}};
}

namespace {

template <class F>
decltype(auto) with_mcp(server::AppState& state, F&& use) {
  op::OperatorState& ops = op::operator_state(state);
  const Env& env = node_env(state);
  const auto policy = server::outbound_policy(state);
  tools::McpTransport transport{*state.http_client, ops.mcp_sessions, env, &policy};
  op::McpToolServices services{env, transport, state.database.get(), home_folder(env)};
  return use(services);
}

awaitable<http::Response> get_mcp_servers(http::Request& request, server::AppState& state) {
  auto list = [&state, account = request.context.account_id]() -> json {
    json servers = json::array();
    if (!state.http_client) return json{{"servers", servers}};
    const auto loaded = with_mcp(state, [&](op::McpToolServices& s) {
      return op::load_account_mcp_servers(s, account, working_folder());
    });
    for (const auto& server : loaded) servers.push_back(mcp_server_view(server));
    return json{{"servers", servers}};
  };
  co_return common::json_answer(200, co_await server::run_blocking_work(state, list));
}

json wrapped(const Result<json>& outcome) {
  if (!outcome) return json{{"ok", false}, {"error", outcome.error().message}};
  return json{{"ok", true}, {"result", *outcome}};
}

awaitable<http::Response> get_mcp_tools(http::Request& request, server::AppState& state) {
  const http::QueryParams params(request.query);
  auto list = [&state, account = request.context.account_id,
               server = params.get("server").value_or("")]() -> json {
    if (!state.http_client) return json{{"ok", false}, {"error", "no HTTP client"}};
    return wrapped(with_mcp(state, [&](op::McpToolServices& s) {
      return op::run_mcp_route_request(s, account, "mcp_list_tools", server, "", json::object(),
                                       working_folder());
    }));
  };
  co_return common::json_answer(200, co_await server::run_blocking_work(state, list));
}

std::string first_text(const json& body, const char* a, const char* b) {
  for (const char* key : {a, b}) {
    const auto it = body.find(key);
    if (it == body.end()) continue;
    return it->is_string() ? it->get<std::string>() : std::string();
  }
  return {};
}

awaitable<http::Response> post_mcp_call(http::Request& request, server::AppState& state) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  const json object = body.is_object() ? body : json::object();
  const std::string server_name = first_text(object, "server", "server_name");
  const std::string tool_name = first_text(object, "tool", "tool_name");
  json arguments = json::object();
  if (auto it = object.find("arguments"); it != object.end())
    arguments = *it;
  else if (auto args = object.find("args"); args != object.end())
    arguments = *args;
  auto call = [&state, account = request.context.account_id, server_name, tool_name, arguments]() -> json {
    if (!state.http_client) return json{{"ok", false}, {"error", "no HTTP client"}};
    // The trail keeps what was called with its secrets masked.
    if (state.database)
      server::auth::write_audit_entry(*state.database, "api", "mcp_call_tool",
                                      server_name + " " + tool_name + " " + dump_json(arguments), "requested",
                                      now_seconds(state));
    return wrapped(with_mcp(state, [&](op::McpToolServices& s) {
      return op::run_mcp_route_request(s, account, "mcp_call_tool", server_name, tool_name, arguments,
                                       working_folder());
    }));
  };
  co_return common::json_answer(200, co_await server::run_blocking_work(state, call));
}

// A file the verification fast path names: only inside the folders the owner's file work may
// read, never the node's own data folder, and never through a link that leads out.
Result<std::string> read_verified_file(server::AppState& state, const std::string& path) {
  const Env& env = node_env(state);
  const fs::path wanted = fs::path(op::expand_home_path(path, home_folder(env).string())).lexically_normal();
  if (!wanted.is_absolute()) return fail("not an absolute path");
  if (state.database && !state.database->is_in_memory()) {
    const fs::path data = fs::path(state.database->path()).parent_path().lexically_normal();
    if (path_is_inside(data, wanted)) return fail("the node's own data folder is not readable here");
  }
  for (const auto& root : list_workspace_roots(WorkspaceAccess::read, env)) {
    const fs::path base = root.lexically_normal();
    if (!path_is_inside(base, wanted) || base == wanted) continue;
    return read_confined_file(base, wanted.lexically_relative(base).generic_string(), kVerifyReadLimit);
  }
  return fail("outside the folders the operator may read");
}

awaitable<http::Response> post_verify(http::Request& request, server::AppState& state) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  const json object = body.is_object() ? body : json::object();
  std::string task = "Verify recent changes";
  if (auto it = object.find("task"); it != object.end() && it->is_string()) task = it->get<std::string>();
  std::vector<std::string> files;
  if (auto it = object.find("files"); it != object.end() && it->is_array())
    for (const auto& f : *it)
      if (f.is_string()) files.push_back(f.get<std::string>());
  uint32_t limit = 7;
  if (auto it = object.find("max_iterations"); it != object.end() && it->is_number_unsigned())
    limit = static_cast<uint32_t>(std::min<uint64_t>(it->get<uint64_t>(), 1000));

  auto run = op::make_run_context(request.context.account_id, task);
  run->core_request = task;
  NodeVerification verify(state, run, node_env(state),
                          [&state](const std::string& path) { return read_verified_file(state, path); });
  co_await verify.choose_model();
  verify.permissions_bypass = op::operator_state(state).bypass.active(state.auth.clock->steady_now());
  const std::string details = co_await op::run_verification_agent(verify, task, std::move(files), limit);
  co_return common::json_answer(
      200, json{{"verdict", op::verification_verdict_word(details)}, {"details", details}});
}

}  // namespace

server::RouteTable safety_routes() {
  using server::RouteAccess;
  return {
      {.method = "GET", .path = "/api/permissions", .handler = get_permissions},
      {.method = "POST", .path = "/api/permissions", .handler = post_permissions},
      {.method = "POST",
       .path = "/api/permissions/bypass",
       .handler = post_bypass,
       .access = RouteAccess::owner},
      {.method = "GET", .path = "/api/security/audit", .handler = get_audit, .access = RouteAccess::owner},
      {.method = "GET",
       .path = "/api/mcp/servers",
       .aliases = {"/api/admin/mcp/servers", "/admin/mcp/servers"},
       .handler = get_mcp_servers,
       .access = RouteAccess::owner},
      {.method = "GET", .path = "/api/mcp/tools", .handler = get_mcp_tools, .access = RouteAccess::owner},
      {.method = "POST", .path = "/api/mcp/call", .handler = post_mcp_call, .access = RouteAccess::owner},
      {.method = "POST", .path = "/api/verify", .handler = post_verify, .access = RouteAccess::owner},
  };
}

}  // namespace sivo::api::operator_routes
