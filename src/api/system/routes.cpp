#include "api/system/routes.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <variant>

#include "api/common/json_answer.h"
#include "api/common/json_body.h"
#include "api/common/node_actions.h"
#include "api/system/app_control_route.h"
#include "api/system/command_line.h"
#include "api/system/proc_reader.h"
#include "api/system/service_status.h"
#include "core/env.h"
#include "core/json.h"
#include "core/pause_for.h"
#include "core/process.h"
#include "core/stop_answer.h"
#include "core/text.h"
#include "db/database.h"
#include "files/paths/path_rule.h"
#include "http/query_params.h"
#include "integrations/integration_settings.h"
#include "lanes/lane_runtime_state.h"
#include "screens/shell_screen.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::api::system {
namespace {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using nlohmann::json;
using server::AppState;
using server::RouteAccess;

// Processes listed at most.
constexpr size_t kProcessListCap = 200;
// Bytes of the device terminal's standard output answered at most.
constexpr size_t kDeviceShellStdoutCap = 8000;
// The gap between the two samples that processor shares are measured over.
constexpr std::chrono::milliseconds kCpuSampleGap{200};

// The browser's debugging port of the account's integration settings: `browser_cdp_port` when it
// is a whole number not below 0, else 9222.
json cdp_port_of(AppState& state, int64_t account) {
  if (!state.database) return 9222;
  const json settings = integrations::load_integration_settings(*state.database, account);
  const auto it = settings.find("browser_cdp_port");
  if (it == settings.end() || !it->is_number_integer()) return 9222;
  if (!it->is_number_unsigned() && it->get<int64_t>() < 0) return 9222;
  return *it;
}

awaitable<http::Response> get_system(http::Request& request, AppState& state, const SystemDeps& deps) {
  const fs::path proc = "/proc";
  auto sample = [proc] { return read_machine_sample(proc); };
  const auto before = co_await server::run_blocking_work(state, sample);
  co_await pause_for(kCpuSampleGap);
  const auto after = co_await server::run_blocking_work(state, sample);
  json sys = json::object();
  const MachineSample m = after.value_or(MachineSample{});
  sys["arch"] = "x86_64";
  sys["available_ram_mb"] = m.mem_available_bytes >> 20;
  sys["compiler_version"] = "";
  sys["cpu_count"] = reported_cpu_count(after);
  sys["cpu_percent"] =
      before && after ? json(machine_busy_percent(*before, *after).value_or(0)) : json(nullptr);
  if (before && after && !machine_busy_percent(*before, *after)) sys["cpu_percent"] = nullptr;
  sys["disk_free_mb"] = 0;
  sys["disk_total_mb"] = 0;
  sys["hostname"] = state.device_name;
  sys["platform"] = "linux";
  sys["total_ram_mb"] = m.mem_total_bytes >> 20;
  sys["uptime_seconds"] =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - state.started)
          .count();
  json features = json::object();
  for (const char* f : {"attachments", "code_execution", "image_gen", "markdown", "operator", "p2p",
                        "scheduler", "search", "swarm", "tts", "video_gen", "voice"})
    features[f] = true;
  json computer = json::object();
  for (const char* c : {"browser", "clipboard", "execute", "files", "input", "notify", "screenshot"})
    computer[c] = true;
  const int64_t account = request.context.account_id;
  auto settings = [&state, &deps, &request, account] {
    json domain = deps.domain_status ? deps.domain_status(request) : json::object();
    // The tunnel's token is a credential: never in this answer, whatever the settings hold.
    domain["cf_token"] = "";
    return std::pair{cdp_port_of(state, account), std::move(domain)};
  };
  auto [cdp_port, domain] = co_await server::run_blocking_work(state, settings);
  computer["cdp_port"] = std::move(cdp_port);
  co_return common::json_answer(200, json{{"computer", computer},
                                          {"domain", std::move(domain)},
                                          {"features", features},
                                          {"ok", true},
                                          {"status", "ready"},
                                          {"system", sys}});
}

awaitable<http::Response> get_processes(http::Request&, AppState& state) {
  const fs::path proc = "/proc";
  struct Snapshot {
    std::optional<MachineSample> machine;
    std::vector<ProcessSample> table;
  };
  auto take = [proc] { return Snapshot{read_machine_sample(proc), read_process_table(proc)}; };
  const Snapshot first = co_await server::run_blocking_work(state, take);
  // Shares over a real gap: two readings taken back to back differ by nothing.
  co_await pause_for(kCpuSampleGap);
  Snapshot second = co_await server::run_blocking_work(state, take);
  std::map<int64_t, uint64_t> ticks_before;
  for (const ProcessSample& p : first.table) ticks_before[p.pid] = p.cpu_ticks;
  struct Entry {
    double cpu;
    json row;
  };
  std::vector<Entry> entries;
  entries.reserve(second.table.size());
  for (ProcessSample& p : second.table) {
    double cpu = 0.0;
    const auto was = ticks_before.find(p.pid);
    if (was != ticks_before.end() && first.machine && second.machine)
      cpu = process_cpu_percent(was->second, p.cpu_ticks, *first.machine, *second.machine);
    const float share = static_cast<float>(cpu);
    json row{{"cpu_percent", std::isfinite(share) ? json(static_cast<double>(share)) : json(nullptr)},
             {"exe", text::lossy_utf8(p.exe)},
             {"memory_bytes", p.rss_bytes},
             {"name", text::lossy_utf8(p.name)},
             {"pid", std::to_string(p.pid)},
             {"status", process_state_name(p.state)}};
    entries.push_back(Entry{std::isfinite(cpu) ? cpu : 0.0, std::move(row)});
  }
  std::ranges::stable_sort(entries, [](const Entry& a, const Entry& b) { return a.cpu > b.cpu; });
  if (entries.size() > kProcessListCap) entries.resize(kProcessListCap);
  json list = json::array();
  for (Entry& e : entries) list.push_back(std::move(e.row));
  const size_t count = list.size();
  co_return common::json_answer(200, json{{"count", count}, {"ok", true}, {"processes", std::move(list)}});
}

awaitable<http::Response> post_execute(http::Request& request, AppState& state) {
  if (request.body.size() > kExecuteBodyLimit)
    co_return common::json_answer(413, json{{"error", "Request body too large: at most " +
                                                          std::to_string(kExecuteBodyLimit) + " bytes"},
                                            {"ok", false}});
  auto parsed = common::object_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  std::string command;
  if (auto c = common::string_member(body, "command"))
    command = *c;
  else if (auto alt = common::string_member(body, "cmd"))
    command = *alt;
  command = std::string(text::trim(command));
  const std::optional<std::string> cwd_text = common::string_member(body, "cwd");
  const std::chrono::seconds limit = execute_time_limit(body.value("timeout", json()));

  auto screened = screen_execute_command(command);
  if (auto* refused = std::get_if<ExecuteRefusal>(&screened)) {
    json out{{"error", refused->error}, {"ok", false}};
    if (refused->echo_command) out["command"] = command;
    co_return common::json_answer(refused->status, out);
  }
  std::vector<std::string> argv = std::get<std::vector<std::string>>(std::move(screened));
  std::optional<fs::path> cwd;
  if (cwd_text && !text::trim(*cwd_text).empty()) {
    const files::PathRule rule{state.auth.env, common::node_data_dir(state)};
    auto resolved = files::resolve_workspace_path(*cwd_text, WorkspaceAccess::execute, rule);
    if (!resolved)
      co_return common::json_answer(
          403, json{{"cwd", *cwd_text}, {"error", resolved.error().message}, {"ok", false}});
    cwd = resolved->path();
  }
  // The audit row is written on the blocking pool with the run, never on an io thread.
  const StopAnswerPending answering;
  auto run = [&state, command, argv = std::move(argv), cwd, limit] {
    common::audit_owner_action(state, "system_execute", command);
    return run_program(argv, cwd, limit, state.stopping);
  };
  const CommandRun ran = co_await server::run_blocking_work(state, std::move(run));
  if (ran.stopped)
    co_return common::json_answer(503, json{{"command", command}, {"error", *ran.error}, {"ok", false}});
  if (ran.timed_out)
    co_return common::json_answer(408, json{{"command", command}, {"error", *ran.error}, {"ok", false}});
  if (ran.error)
    co_return common::json_answer(500, json{{"command", command}, {"error", *ran.error}, {"ok", false}});
  co_return common::json_answer(200, json{{"command", command},
                                          {"cwd", cwd ? cwd->string() : std::string()},
                                          {"ok", ran.success},
                                          {"stderr", ran.stderr_text},
                                          {"stdout", ran.stdout_text},
                                          {"success", ran.success}});
}

awaitable<http::Response> post_process_kill(http::Request& request, AppState&) {
  auto parsed = common::object_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  auto pid_of = [&](const char* key) -> std::optional<int64_t> {
    const auto it = body.find(key);
    if (it == body.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<int64_t>();
  };
  const int64_t pid = pid_of("pid").or_else([&] { return pid_of("process_id"); }).value_or(0);
  if (pid <= 0) co_return common::json_answer(200, json{{"error", "pid is required"}, {"ok", false}});
  co_return common::json_answer(
      200, json{{"error", "process kill not supported on this platform build"}, {"ok", false}, {"pid", pid}});
}

// The device terminal's time limit: 1..120 s from a whole non-negative number, else 20 s.
awaitable<http::Response> post_device_shell(http::Request& request, AppState& state) {
  auto parsed = common::object_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  const std::string command(text::trim(common::string_member(body, "command").value_or("")));
  if (command.empty()) co_return common::json_answer(200, json{{"error", "no command given"}, {"ok", false}});
  if (auto refused = screens::refuse_destructive_shell_command(command))
    co_return common::json_answer(200, json{{"error", *refused}, {"ok", false}});
  const std::chrono::seconds limit = device_shell_time_limit(body.value("timeout_secs", json()));
  std::optional<fs::path> cwd;
  if (auto cwd_text = common::string_member(body, "cwd")) {
    const files::PathRule rule{state.auth.env, common::node_data_dir(state)};
    auto resolved = files::resolve_workspace_path(*cwd_text, WorkspaceAccess::execute, rule);
    if (!resolved)
      co_return common::json_answer(
          200, json{{"command", command}, {"error", resolved.error().message}, {"ok", false}});
    cwd = resolved->path();
  }
  // A stop of the node ends the command's process group at once rather than waiting out its limit.
  const StopAnswerPending answering;
  auto run = [&state, command, cwd, limit] {
    common::audit_owner_action(state, "device_shell", command);
    return run_command_line(command, cwd, limit, state.stopping);
  };
  const CommandRun ran = co_await server::run_blocking_work(state, std::move(run));
  if (ran.stopped)
    co_return common::json_answer(503, json{{"command", command}, {"error", *ran.error}, {"ok", false}});
  if (ran.error)
    co_return common::json_answer(200, json{{"command", command}, {"error", *ran.error}, {"ok", false}});
  const bool truncated = ran.stdout_text.size() > kDeviceShellStdoutCap;
  co_return common::json_answer(
      200, json{{"command", command},
                {"ok", ran.success},
                {"stderr", ran.stderr_text},
                {"stdout", truncated ? text::utf8_safe_cut_bytes(ran.stdout_text, kDeviceShellStdoutCap)
                                     : ran.stdout_text},
                {"truncated", truncated}});
}

bool fresh_asked(const http::QueryParams& query) {
  const std::string v = text::ascii_lower(text::trim(query.get("fresh").value_or("")));
  return v == "1" || v == "true" || v == "yes" || v == "on" || v == "fresh";
}

// How long a computed status answer and read log lines are served again.
constexpr auto kStatusReuse = std::chrono::seconds(8);
constexpr auto kLogsReuse = std::chrono::seconds(15);

awaitable<http::Response> get_service_status(http::Request& request, AppState& state) {
  const http::QueryParams query(request.query);
  const auto now = state.auth.clock->steady_now();
  if (!fresh_asked(query)) {
    auto kept = state.service_status_cache.snapshot();
    if (!kept.second.empty() && now - kept.first < kStatusReuse)
      co_return http::Response::json(200, std::move(kept.second));
  }
  auto read = [&state] {
    const int64_t pid = ::getpid();
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    const uint64_t up = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - state.started)
            .count());
    ProcessSpec spec;
    spec.program = "systemctl";
    spec.args = {"show", std::string(kServiceUnit),
                 "-p",   "Id",
                 "-p",   "ActiveState",
                 "-p",   "SubState",
                 "-p",   "ExecMainPID",
                 "-p",   "FragmentPath",
                 "-p",   "UnitFileState"};
    spec.time_limit = std::chrono::seconds(5);
    spec.stdout_cap = 64 * 1024;
    spec.stderr_cap = 16 * 1024;
    const auto ran = run_process(spec);
    UnitFacts unit;
    if (!ran) {
      unit.status_error = ran.error().message;
    } else if (ran->timed_out) {
      unit.status_error = "systemctl timed out";
    } else {
      unit = read_unit_show(ran->out);
      const std::string err(text::trim(ran->err));
      if (ran->exit_code != 0 && !err.empty()) unit.status_error = err;
    }
    const json app{{"binary_path", ec ? std::string() : text::lossy_utf8(exe.string())},
                   {"device_id", state.device_id},
                   {"device_name", state.device_name},
                   {"llama_port", state.lanes->ports.main},
                   {"pid", pid},
                   {"server_port", state.port},
                   {"uptime_label", uptime_label(up)},
                   {"uptime_secs", up},
                   {"user", env::trimmed(*state.auth.env, "USER").value_or("")},
                   {"version", "1.3.6"}};
    return dump_json(json{{"app", app},
                          {"launch_mode", launch_mode(unit, pid)},
                          {"service", unit_json(unit, pid)},
                          {"service_name", kServiceUnit}});
  };
  std::string body = co_await server::run_blocking_work(state, read);
  state.service_status_cache.write([&](auto& slot) { slot = {state.auth.clock->steady_now(), body}; });
  co_return http::Response::json(200, std::move(body));
}

awaitable<http::Response> get_service_logs(http::Request& request, AppState& state) {
  const http::QueryParams query(request.query);
  const auto asked = http::parse_int64(text::trim(query.get("limit").value_or("")));
  const size_t limit = static_cast<size_t>(std::clamp<int64_t>(asked && *asked >= 0 ? *asked : 40, 10, 120));
  const auto now = state.auth.clock->steady_now();
  auto serve = [&](const std::vector<std::string>& lines) {
    json entries = json::array();
    for (size_t i = 0; i < lines.size() && i < limit; ++i) entries.push_back(lines[i]);
    return common::json_answer(200, json{{"entries", entries}, {"ok", true}, {"source", "cache"}});
  };
  if (!fresh_asked(query)) {
    auto kept = state.service_log_cache.snapshot();
    if (!kept.second.empty() && now - kept.first < kLogsReuse) co_return serve(kept.second);
  }
  // The unit's journal: the newest lines, oldest first, as journalctl prints them.
  auto read = [limit]() -> std::optional<std::vector<std::string>> {
    ProcessSpec spec;
    spec.program = "journalctl";
    spec.args = {"-u",       std::string(kServiceUnit), "-n", std::to_string(limit), "--no-pager", "-o",
                 "short-iso"};
    spec.time_limit = std::chrono::seconds(5);
    spec.stdout_cap = 1 << 20;
    const auto ran = run_process(spec);
    if (!ran || ran->timed_out || ran->exit_code != 0) return std::nullopt;
    std::vector<std::string> lines;
    std::string_view out = ran->out;
    while (!out.empty()) {
      const size_t end = out.find('\n');
      const std::string_view line = out.substr(0, end);
      if (!text::trim(line).empty()) lines.push_back(text::lossy_utf8(line));
      if (end == std::string_view::npos) break;
      out.remove_prefix(end + 1);
    }
    return lines;
  };
  const auto lines = co_await server::run_blocking_work(state, read);
  if (!lines)
    co_return common::json_answer(200, json{{"entries", json::array()},
                                            {"error", "the service's journal could not be read (journalctl)"},
                                            {"ok", false},
                                            {"source", "unsupported"}});
  state.service_log_cache.write([&](auto& slot) { slot = {state.auth.clock->steady_now(), *lines}; });
  json entries = json::array();
  for (size_t i = 0; i < lines->size() && i < limit; ++i) entries.push_back((*lines)[i]);
  co_return common::json_answer(200, json{{"entries", entries}, {"ok", true}, {"source", "journal"}});
}

awaitable<http::Response> get_shortcuts(http::Request&, AppState&) {
  co_return common::json_answer(200, shortcut_table());
}

}  // namespace

server::RouteTable routes(SystemDeps deps) {
  auto system_summary = [deps = std::move(deps)](http::Request& request, AppState& state) {
    return get_system(request, state, deps);
  };
  server::RouteTable table = {
      {.method = "GET",
       .path = "/api/service/status",
       .handler = get_service_status,
       .access = RouteAccess::owner},
      {.method = "GET",
       .path = "/api/service/logs",
       .handler = get_service_logs,
       .access = RouteAccess::owner},
      // The UI's fixed key bindings, the same for everyone: the page may read them before sign-in.
      {.method = "GET", .path = "/api/shortcuts", .handler = get_shortcuts, .access = RouteAccess::public_},
      // What this machine is and runs is the owner's to read.
      {.method = "GET", .path = "/system", .handler = system_summary, .access = RouteAccess::owner},
      {.method = "GET", .path = "/system/processes", .handler = get_processes, .access = RouteAccess::owner},
      // A program runs as this node's user: the owner's own credential only, never a paired
      // device's peer token (which stands for that device, not for the owner at this machine).
      {.method = "POST",
       .path = "/system/execute",
       .handler = post_execute,
       .access = RouteAccess::owner_sign_in},
      {.method = "POST",
       .path = "/system/process/kill",
       .handler = post_process_kill,
       .access = RouteAccess::owner},
      {.method = "POST",
       .path = "/api/device/shell",
       .handler = post_device_shell,
       .access = RouteAccess::owner_sign_in},
  };
  for (auto& row : app_control_routes()) table.push_back(std::move(row));
  return table;
}

}  // namespace sivo::api::system
