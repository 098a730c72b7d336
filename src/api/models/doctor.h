// The self-diagnosis of the node for the troubleshooting view: GET /api/doctor runs a fixed list
// of checks (the main lane, the Ollama ports, model files, the database, swarm jobs) and answers
// one report with a hint per problem, kept for 60 s; POST /api/doctor/fix (the owner's) clears
// stuck jobs, compacts the database and clears old entries of the node's private temporary folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/models/models_deps.h"
#include "db/database.h"
#include "server/route_table.h"

namespace sivo::api::models {

// True when the query holds `fresh` with a value that, trimmed and lower-cased, is "1", "true",
// "yes", "on" or "fresh".
bool query_wants_fresh(std::string_view query);

nlohmann::json doctor_check_row(std::string_view name, std::string_view status,
                                const std::optional<std::string>& fix);

// What the report reads; each answer is asked once per report (blocking).
struct DoctorChecks {
  std::vector<uint16_t> ollama_ports;
  std::function<bool()> lane_healthy;             // the main lane's health probe
  std::function<bool(uint16_t)> port_accepts;     // a TCP connection within 250 ms
  std::function<bool()> model_files_found;        // a .gguf in a model folder, or Ollama lists a model
  std::function<bool()> database_reads;           // the recent chat and the memory entries read
  size_t running_jobs = 0;
};
nlohmann::json build_doctor_report(const DoctorChecks& checks);

// A .gguf file (any letter case) directly in the first listable folder of `folders` that has one.
bool folder_holds_model_file(const std::vector<std::filesystem::path>& folders);

// Swarm jobs whose status is "running" and whose created_at (Unix seconds as text) is more than
// 3600 s before `now` are set to "failed"; how many were.
size_t fail_stuck_jobs(std::map<uint64_t, nlohmann::json>& jobs, int64_t now);

// Removes the entries of the private temporary folder `tmp_root` that belong to this user and
// were last changed more than `older_than` ago, without following symbolic links (a link is
// removed as a link). Nothing when the folder is missing; an error text when one could not go.
std::optional<std::string> clear_old_temp_entries(const std::filesystem::path& tmp_root,
                                                  std::chrono::seconds older_than);

// The last report and when it was built, shared by every caller of GET /api/doctor.
struct DoctorReportCache {
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> built_at;
  nlohmann::json report;
};

server::RouteTable doctor_routes(const std::shared_ptr<const ModelsDeps>& deps);

}  // namespace sivo::api::models
