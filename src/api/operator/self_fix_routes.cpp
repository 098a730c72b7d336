#include "api/operator/self_fix_routes.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "api/common/json_answer.h"
#include "api/common/json_body.h"
#include "api/common/route_rows.h"
#include "api/operator/route_kit.h"
#include "core/private_temp.h"
#include "core/text.h"
#include "db/statement.h"
#include "db/stores/incidents.h"
#include "operator/door/jobs.h"
#include "operator/door/self_fix.h"
#include "server/app_state.h"
#include "server/auth/crypto_kit.h"
#include "server/blocking_work.h"

namespace sivo::api::operator_routes {
namespace {

namespace fs = std::filesystem;
namespace sf = sivo::operator_::selffix;
using boost::asio::awaitable;
using nlohmann::json;

constexpr std::string_view kDeferred = "deferred: a foreground operator run is active; retry when it is idle";

json outcome_json(const sf::SelfFixOutcome& o) {
  return json{{"changed_files", o.changed_files}, {"proven", o.proven}, {"reason", o.message}};
}

json outcomes_json(const std::vector<sf::SelfFixOutcome>& outcomes) {
  json list = json::array();
  for (const auto& o : outcomes) list.push_back(outcome_json(o));
  return list;
}

// The mode as the answer shows it: None, or Some("...") with quotes, backslashes and control
// characters escaped.
std::string seen_mode(const json& body) {
  if (!body.is_object() || !body.contains("mode") || !body["mode"].is_string()) return "None";
  return "Some(" + text::quoted_escaped(body["mode"].get<std::string>()) + ")";
}

// Writes the trace privately (0600, never through a link) into the private trace folder.
Result<fs::path> write_trace(const fs::path& temp_root, bool repair) {
  const fs::path folder = temp_root / "sivo-self-modify-traces";
  if (Status made = create_private_folders(folder); !made)
    return fail("create self-modify trace dir failed: " + made.error().message);
  const fs::path file =
      folder / fmt::format("self-modify-{}-{}.json", repair ? "repair" : "apply", server::auth::uuid_v4());
  const std::string trace =
      R"({"incident_kind":"kernel.tool_result_bijection_repair","input":{"raw_tool_result_blocks":[],"tool_uses":[{"id":"call_self_modify","name":"self_modify"}]},"observed":{"duplicate_tool_use_ids":[],"missing_tool_result_ids":["call_self_modify"],"orphan_tool_result_ids":[]}})";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(std::string("write self-modify trace failed: ") + std::strerror(errno));
  const ssize_t wrote = ::write(fd, trace.data(), trace.size());
  const int saved = errno;
  ::close(fd);
  if (wrote != static_cast<ssize_t>(trace.size()))
    return fail(std::string("write self-modify trace failed: ") + std::strerror(saved));
  return file;
}

std::vector<sf::SelfFixOutcome> self_modify_gate(server::AppState& state, const Env& env, bool repair) {
  auto refuse = [](std::string reason) { return std::vector<sf::SelfFixOutcome>{{std::move(reason), {}, false}}; };
  if (!sf::self_fix_switches(env)) return {};
  if (!sf::is_p3_gate_enabled(env)) return refuse("self-modify self-fix requires SIVO_SELF_FIX_P3_GATE_ENABLED=1");
  if (!env::non_blank(env, "SIVO_SELF_FIX_P3_ISOLATED_PORT") && !env::non_blank(env, "SIVO_SELF_FIX_P3_API"))
    return refuse(
        "self-modify self-fix requires P3 venue isolation (set SIVO_SELF_FIX_P3_ISOLATED_PORT or "
        "SIVO_SELF_FIX_P3_API)");
  const sf::SelfFixHost host = sf::node_self_fix_host(state, env);
  if (host.temp_root.empty()) return refuse("create self-modify trace dir failed: no private temporary folder");
  auto trace = write_trace(host.temp_root, repair);
  if (!trace) return refuse(trace.error().message);
  // The trace serves this call's replay only (the dispatcher replays it below); it goes when the
  // call ends, on every path, so the trace folder does not grow by a file per call.
  struct RemoveTrace {
    fs::path file;
    ~RemoveTrace() {
      std::error_code ignored;
      fs::remove(file, ignored);
    }
  } remove_trace{*trace};
  db::IncidentReport report{
      .kind = "kernel.tool_result_bijection_repair",
      .severity = "error",
      .source = "self_modify_live_trigger",
      .fingerprint = std::string(repair ? sf::kRepairPrefix : sf::kApplyPrefix) + ":" + server::auth::uuid_v4(),
      .title = "P5.1 self-modify P3 gate proof",
      .summary = repair ? "The deterministic degradation of the operator module is repaired; the P3 held-out "
                          "evaluation must KEEP the candidate."
                        : "The deterministic degradation of the operator module is applied; the P3 held-out "
                          "evaluation must REVERT the candidate.",
      .trace_ref = trace->string()};
  if (!db::record_incident(*state.database, report, sf::ledger_now_ms()))
    return refuse("record_incident returned None (empty kind/fingerprint?)");
  sf::SelfFixConfig config;
  fs::path root = env::non_blank(env, "SIVO_SELF_MODIFY_REPO_ROOT").value_or("");
  if (root.empty()) root = sf::resolve_self_fix_source_root(env);
  std::error_code ec;
  if (fs::path canonical = fs::canonical(root, ec); !ec) root = canonical;
  config.source_root = root;
  config.test_command = {"python3", "-B", "-m", "pytest", "-q", "-p", "no:cacheprovider",
                         std::string(sf::kSelfModifyFixture)};
  config.allowed_prefixes = {"src/operator/", std::string(sf::kSelfModifyFixture) + "/"};
  config.denied_names = {"/auth",        "secret",       "/deploy",         "migrat",
                         "schema.sql",   ".env",         "package-lock.json", "run-sivo",
                         "crypto_kit.cpp", "/src/db/database.cpp", "/src/core/env_table.cpp",
                         "/src/app/main.cpp", "billing", "/.git/",   "conftest.py",
                         "pytest.ini",   "tox.ini",      "setup.cfg",       "sitecustomize.py",
                         "usercustomize.py", "pytest.py", "pyproject.toml"};
  if (auto base = env::non_blank(env, "SIVO_SELF_MODIFY_BASE_COMMIT")) config.base_commit = *base;
  config.max_attempts = 1;
  auto fixer = [repair](const fs::path& worktree, const std::string&) {
    return sf::set_p3_gate_plant(worktree, repair);
  };
  const auto source =
      repair ? sf::ReproducerSource::gate_plant_repair : sf::ReproducerSource::gate_plant_apply;
  return sf::dispatch_self_evolution(*state.database, host, config, source, fixer);
}

awaitable<http::Response> post_self_modify(http::Request& request, server::AppState& state) {
  const Env& env = node_env(state);
  if (!sf::self_fix_switches(env))
    co_return common::json_answer(
        200, json{{"ok", false},
                  {"outcomes", json::array()},
                  {"reason",
                   "self-modify self-fix disabled (set SIVO_SELF_FIX_ENABLED=1 and SIVO_SELF_FIX_SELF_MODIFY=1)"}});
  auto body = common::required_json_body(request);
  if (auto* refused = std::get_if<http::Response>(&body)) co_return std::move(*refused);
  const json& given = std::get<json>(body);
  const std::string mode =
      given.is_object() && given.contains("mode") && given["mode"].is_string() ? given["mode"].get<std::string>() : "";
  if (mode != "apply" && mode != "repair")
    co_return common::json_answer(
        200, json{{"error", "invalid or missing mode " + seen_mode(given) + "; expected \"apply\" or \"repair\""},
                  {"ok", false},
                  {"outcomes", json::array()}});
  if (sf::foreground_operator_run_active(operator_::operator_jobs(state)))
    co_return common::json_answer(200, json{{"ok", false}, {"outcomes", json::array()}, {"reason", kDeferred}});
  const bool repair = mode == "repair";
  std::vector<sf::SelfFixOutcome> outcomes;
  if (state.database) {
    try {
      outcomes = co_await server::run_blocking_work(state, [&state, &env, repair] { return self_modify_gate(state, env, repair); });
    } catch (...) {
      outcomes.clear();
    }
  }
  co_return common::json_answer(
      200, json{{"count", outcomes.size()}, {"mode", mode}, {"ok", true}, {"outcomes", outcomes_json(outcomes)}});
}

awaitable<http::Response> post_self_fix_tick(http::Request&, server::AppState& state) {
  const Env& env = node_env(state);
  if (!sf::is_self_fix_enabled(env))
    co_return common::json_answer(200, json{{"ok", false},
                                            {"outcomes", json::array()},
                                            {"reason", "self-fix disabled (set SIVO_SELF_FIX_ENABLED=1)"}});
  if (sf::foreground_operator_run_active(operator_::operator_jobs(state)))
    co_return common::json_answer(200, json{{"ok", false}, {"outcomes", json::array()}, {"reason", kDeferred}});
  std::vector<sf::SelfFixOutcome> outcomes;
  try {
    outcomes = co_await server::run_blocking_work(state, [&state, &env] { return sf::run_self_fix_tick(state, env); });
  } catch (...) {
    outcomes.clear();
  }
  co_return common::json_answer(
      200, json{{"count", outcomes.size()}, {"ok", true}, {"outcomes", outcomes_json(outcomes)}});
}

json ledger_view(db::Database& db) {
  json incidents = json::array();
  int64_t open = 0, promoted = 0;
  auto writer = db.lock_database_connection();
  auto select = db::Statement::prepare(writer.get(),
                                       "SELECT id, kind, severity, fingerprint, occurrences, status, suggested_task, "
                                       "updated_at, close_reason FROM incident_ledger ORDER BY updated_at DESC LIMIT ?1");
  if (!select) {
    std::fprintf(stderr, "[incident] list_recent prepare failed: %s\n", select.error().message.c_str());
  } else {
    select->bind(1, int64_t{500});
    for (;;) {
      auto row = select->step();
      if (!row) {
        std::fprintf(stderr, "[incident] list_recent query failed: %s\n", row.error().message.c_str());
        incidents = json::array();
        open = promoted = 0;
        break;
      }
      if (!*row) break;
      const std::string status = select->column_text(5);
      if (status == "open") ++open;
      if (status == "promoted") ++promoted;
      incidents.push_back(json{{"fingerprint", select->column_text(3)},
                               {"id", select->column_text(0)},
                               {"kind", select->column_text(1)},
                               {"occurrences", select->column_int64(4)},
                               {"promoted_task", select->column_is_null(6) ? json() : json(select->column_text(6))},
                               {"severity", select->column_text(2)},
                               {"status", status},
                               {"updated_at", select->column_int64(7)}});
    }
  }
  return json{{"counts", {{"open", open}, {"promoted", promoted}, {"total", incidents.size()}}},
              {"incidents", incidents}};
}

awaitable<http::Response> get_self_fix_ledger(http::Request&, server::AppState& state) {
  if (!state.database) co_return common::json_answer(503, json{{"error", "database unavailable"}});
  co_return common::json_answer(200, co_await server::run_blocking_work(state, [&state] { return ledger_view(*state.database); }));
}

}  // namespace

server::RouteTable self_fix_routes() {
  const common::PlainRow rows[] = {
      {"POST", "/api/self_fix/tick", post_self_fix_tick},
      {"POST", "/api/self_fix/self_modify", post_self_modify},
      {"GET", "/api/self_fix/ledger", get_self_fix_ledger},
  };
  return common::rows_with_access(server::RouteAccess::owner_sign_in, rows);
}

}  // namespace sivo::api::operator_routes
