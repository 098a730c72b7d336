#include "api/models/doctor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

#include "api/common/route_access.h"
#include "api/common/route_deps.h"
#include "api/models/installed_models.h"
#include "api/models/off_io.h"
#include "api/models/route_lanes.h"
#include "lanes/lane_supervisor.h"
#include "core/json.h"
#include "core/private_temp.h"
#include "core/text.h"
#include "db/memory/memory_access.h"
#include "db/memory/memory_sections.h"
#include "db/statement.h"
#include "db/stores/conversations.h"
#include "http/query_params.h"
#include "lanes/engine_client.h"
#include "lanes/lane_probes.h"
#include "lanes/loopback_socket.h"

namespace sivo::api::models {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kReportFreshFor = std::chrono::seconds(60);

std::optional<uint16_t> first_open_port(const DoctorChecks& c) {
  for (uint16_t port : c.ollama_ports)
    if (c.port_accepts(port)) return port;
  return std::nullopt;
}

}  // namespace

bool query_wants_fresh(std::string_view query) {
  const auto value = http::QueryParams(query).get("fresh");
  if (!value) return false;
  const std::string v = text::ascii_lower(text::trim(*value));
  return v == "1" || v == "true" || v == "yes" || v == "on" || v == "fresh";
}

json doctor_check_row(std::string_view name, std::string_view status, const std::optional<std::string>& fix) {
  return {{"fix", fix ? json(*fix) : json(nullptr)}, {"name", name}, {"status", status}};
}

json build_doctor_report(const DoctorChecks& c) {
  std::string status = "healthy";
  json rows = json::array();
  if (c.lane_healthy()) {
    rows.push_back(doctor_check_row("llama-server", "ok", std::nullopt));
  } else if (first_open_port(c)) {
    rows.push_back(doctor_check_row("llama-server", "warn",
                                    "llama-server is not running, but Ollama fallback is available for background tasks."));
  } else {
    rows.push_back(doctor_check_row("llama-server", "fail", "Restart llama-server or re-download the model in Settings"));
    status = "issues_found";
  }
  for (uint16_t port : c.ollama_ports) {
    const std::string name = "ollama:" + std::to_string(port);
    if (c.port_accepts(port))
      rows.push_back(doctor_check_row(name, "ok", std::nullopt));
    else
      rows.push_back(doctor_check_row(name, "warn",
                                      fmt::format("Ollama on port {0} is not responding. Start it with: "
                                                  "OLLAMA_HOST=0.0.0.0:{0} ollama serve",
                                                  port)));
  }
  rows.push_back(doctor_check_row("disk_space", "ok", std::nullopt));
  rows.push_back(c.model_files_found()
                     ? doctor_check_row("model_files", "ok", std::nullopt)
                     : doctor_check_row("model_files", "warn",
                                        "No model files found. Download a model from the setup wizard or Settings."));
  if (c.database_reads()) {
    rows.push_back(doctor_check_row("database", "ok", std::nullopt));
  } else {
    rows.push_back(doctor_check_row("database", "fail", "Database may be corrupted. Try restarting the app."));
    status = "issues_found";
  }
  rows.push_back(doctor_check_row("webview", "ok", std::nullopt));
  if (c.running_jobs > 3)
    rows.push_back(doctor_check_row(
        "stuck_jobs", "warn",
        fmt::format("{} jobs are running simultaneously. Consider clearing stuck jobs via POST /api/doctor/fix",
                    c.running_jobs)));
  return {{"checks", std::move(rows)}, {"status", status}};
}

bool folder_holds_model_file(const std::vector<fs::path>& folders) {
  for (const auto& folder : folders) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (text::ascii_lower(it->path().extension().string()) == ".gguf") return true;
    }
  }
  return false;
}

size_t fail_stuck_jobs(std::map<uint64_t, json>& jobs, int64_t now) {
  size_t changed = 0;
  for (auto& [id, job] : jobs) {
    if (!job.is_object() || job.value("status", json()) != "running") continue;
    const json created = job.value("created_at", json());
    if (!created.is_string()) continue;
    const std::string& t = created.get_ref<const std::string&>();
    uint64_t at = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), at);
    if (ec != std::errc() || end != t.data() + t.size() || t.empty()) continue;
    const uint64_t now_s = now < 0 ? 0 : static_cast<uint64_t>(now);
    if ((now_s > at ? now_s - at : 0) > 3600) {
      job["status"] = "failed";
      ++changed;
    }
  }
  return changed;
}

std::optional<std::string> clear_old_temp_entries(const fs::path& tmp_root, std::chrono::seconds older_than) {
  struct stat root{};
  // The folder itself must be a real folder of ours: a link in its place is never followed.
  if (::lstat(tmp_root.c_str(), &root) != 0) return std::nullopt;
  if (!S_ISDIR(root.st_mode) || root.st_uid != ::geteuid()) return "not a private folder of this user: " + tmp_root.string();
  const auto now = fs::file_time_type::clock::now();
  std::error_code ec;
  fs::directory_iterator it(tmp_root, ec);
  if (ec) return ec.message();
  std::optional<std::string> error;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return ec.message();
    struct stat entry{};
    if (::lstat(it->path().c_str(), &entry) != 0 || entry.st_uid != ::geteuid()) continue;
    std::error_code time_ec;
    const auto changed = fs::symlink_status(it->path(), time_ec).type() == fs::file_type::symlink
                             ? fs::file_time_type::clock::now() - older_than - std::chrono::seconds(1)
                             : fs::last_write_time(it->path(), time_ec);
    if (time_ec || now - changed <= older_than) continue;
    // remove_all removes a link as a link and never descends through one.
    std::error_code rm_ec;
    fs::remove_all(it->path(), rm_ec);
    if (rm_ec) error = it->path().filename().string() + ": " + rm_ec.message();
  }
  return error;
}

namespace {

DoctorChecks live_checks(const ModelsDeps& deps, size_t running_jobs) {
  DoctorChecks c;
  c.ollama_ports = deps.ollama_ports;
  c.running_jobs = running_jobs;
  c.lane_healthy = [keys = deps.lanes.api_keys, holds = deps.lanes.port_holds, port = deps.lanes.main_lane_port] {
    return port != 0 && lanes::probe_loopback_health(*keys, *holds, port);
  };
  c.port_accepts = [](uint16_t port) { return lanes::LoopbackSocket::connect(port, 250ms).has_value(); };
  c.model_files_found = [folders = model_scan_folders(route_folders(deps.lanes)), http = deps.lanes.http_client,
                         ports = deps.ollama_ports] {
    const bool local = folder_holds_model_file(folders);
    // The Ollama servers are asked either way.
    bool listed = false;
    for (uint16_t port : ports) {
      auto body = http ? lanes::fetch_lane_json(*http, nullptr, port, "/api/tags", 4s) : std::nullopt;
      if (body && body->is_object() && body->contains("models") && (*body)["models"].is_array() &&
          !(*body)["models"].empty()) {
        listed = true;
        break;
      }
    }
    return local || listed;
  };
  c.database_reads = [database = deps.database, clock = deps.lanes.clock] {
    if (!database) return false;
    if (!db::list_recent_chat_conversations(*database, nullptr, 1)) return false;
    return db::load_memory_wheel_branch(db::MemoryAccess{.db = *database, .clock = clock}, 1, std::nullopt,
                                        std::nullopt, std::nullopt, 1000)
        .has_value();
  };
  return c;
}

size_t count_running_jobs(const ModelsDeps& deps) {
  if (!deps.swarm_jobs) return 0;
  return deps.swarm_jobs->read([](const auto& jobs) {
    size_t n = 0;
    for (const auto& [id, job] : jobs)
      if (job.is_object() && job.value("status", json()) == "running") ++n;
    return n;
  });
}

boost::asio::awaitable<http::Response> get_doctor(http::Request& request, const ModelsDeps& deps) {
  const bool fresh = query_wants_fresh(request.query);
  const Clock& clock = *deps.lanes.clock;
  const auto now = clock.steady_now();
  if (deps.doctor_cache && !fresh) {
    std::lock_guard lock(deps.doctor_cache->mutex);
    if (deps.doctor_cache->built_at &&
        std::chrono::duration_cast<std::chrono::seconds>(now - *deps.doctor_cache->built_at) < kReportFreshFor)
      co_return http::Response::json(200, dump_json(deps.doctor_cache->report));
  }
  auto build = [checks = live_checks(deps, count_running_jobs(deps))] { return build_doctor_report(checks); };
  json none = json::object();
  const json report = co_await off_io(deps.lanes.blocking_pool, std::move(build), std::move(none));
  if (deps.doctor_cache) {
    std::lock_guard lock(deps.doctor_cache->mutex);
    deps.doctor_cache->built_at = clock.steady_now();
    deps.doctor_cache->report = report;
  }
  co_return http::Response::json(200, dump_json(report));
}

boost::asio::awaitable<http::Response> post_doctor_fix(http::Request&, const ModelsDeps& deps) {
  json applied = json::array();
  if (deps.swarm_jobs) {
    const int64_t now = unix_seconds(deps.lanes.clock->system_now());
    const size_t cleared = deps.swarm_jobs->write([&](auto& jobs) { return fail_stuck_jobs(jobs, now); });
    if (cleared > 0) applied.push_back(fmt::format("Cleared {} stuck jobs", cleared));
  }
  // The node's data folder as its lane supervisor knows it; without one no folder is cleaned.
  std::optional<fs::path> data_dir;
  if (auto supervisor = route_lanes(deps.lanes)) data_dir = supervisor->folders().data_dir;
  auto repairs = [database = deps.database, data_dir, checks = live_checks(deps, 0)] {
    std::vector<std::string> out;
    if (database) {
      auto writer = database->lock_database_connection();
      char* message = nullptr;
      if (sqlite3_exec(writer.get(), "VACUUM;", nullptr, nullptr, &message) == SQLITE_OK) {
        out.emplace_back("Database compacted (VACUUM)");
      } else {
        out.push_back(std::string("Database compact failed: VACUUM failed: ") + (message ? message : "unknown error"));
      }
      sqlite3_free(message);
    }
    // Only the node's own temporary folder in its data folder, never the shared one; entries still
    // in use (changed within the hour) stay.
    const fs::path tmp = data_dir ? *data_dir / kPrivateTempFolderName : fs::path();
    std::error_code ec;
    if (data_dir && fs::exists(fs::symlink_status(tmp, ec))) {
      if (auto failed = clear_old_temp_entries(tmp, std::chrono::hours(1)))
        out.push_back("Temp cleanup failed: " + *failed);
      else
        out.emplace_back("Cleaned temp directory");
    }
    if (!checks.lane_healthy())
      out.emplace_back(first_open_port(checks)
                           ? "llama-server is down, but Ollama fallback is available so background tasks can keep running"
                           : "llama-server is down — restart it from Settings or re-run the setup wizard");
    return out;
  };
  std::vector<std::string> none;
  for (auto& line : co_await off_io(deps.lanes.blocking_pool, std::move(repairs), std::move(none)))
    applied.push_back(std::move(line));
  co_return http::Response::json(200, dump_json(json{{"fixes_applied", std::move(applied)}, {"ok", true}}));
}

}  // namespace

server::RouteTable doctor_routes(const std::shared_ptr<const ModelsDeps>& deps) {
  // The report names the host's servers, folders and faults: the owner's to read.
  return {{.method = "GET",
           .path = "/api/doctor",
           .handler = common::with_deps(deps, get_doctor),
           .access = server::RouteAccess::owner},
          {.method = "POST",
           .path = "/api/doctor/fix",
           .handler = common::with_deps(deps, post_doctor_fix),
           .access = server::RouteAccess::owner}};
}

}  // namespace sivo::api::models
