// The doctor: its report rows from the checks' answers, the `fresh` reader, the model-file and
// stuck-job rules, the temporary folder's clean-up (old entries of ours only, links never
// followed), and the whole report and fix through the routes against real sockets and a real
// database.
#include "api/models/doctor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>
#include <set>

#include "api/family_deps.h"
#include "core/testing/run_awaitable.h"
#include "core/testing/stub_http_server.h"
#include "core/testing/temp_dir.h"
#include "db/testing/db_fixtures.h"
#include "http/blocking_pool.h"
#include "lanes/lane_runtime_state.h"
#include "server/app_state.h"

namespace sivo::api::models {
namespace {

using nlohmann::json;
using sivo::testing::TempDir;
namespace fs = std::filesystem;

DoctorChecks doctor_checks_of(bool lane, std::set<uint16_t> open, bool models, bool database, size_t running) {
  DoctorChecks c;
  c.ollama_ports = {11434, 11435, 11436, 11437};
  c.lane_healthy = [lane] { return lane; };
  c.port_accepts = [open](uint16_t p) { return open.contains(p); };
  c.model_files_found = [models] { return models; };
  c.database_reads = [database] { return database; };
  c.running_jobs = running;
  return c;
}

TEST(DoctorReport, RowsFromTheChecks) {
  const json down_ollama = build_doctor_report(doctor_checks_of(false, {11436}, true, true, 3));
  EXPECT_EQ(down_ollama["status"], "healthy");
  const json& rows = down_ollama["checks"];
  ASSERT_EQ(rows.size(), 9u) << down_ollama.dump();
  EXPECT_EQ(rows[0], doctor_check_row("llama-server", "warn",
                                      "llama-server is not running, but Ollama fallback is available for background tasks."));
  EXPECT_EQ(rows[1]["status"], "warn");
  EXPECT_EQ(rows[1]["fix"], "Ollama on port 11434 is not responding. Start it with: OLLAMA_HOST=0.0.0.0:11434 ollama serve");
  EXPECT_EQ(rows[3], doctor_check_row("ollama:11436", "ok", std::nullopt));
  EXPECT_EQ(rows[4]["name"], "ollama:11437");
  EXPECT_EQ(rows[5]["name"], "disk_space");
  EXPECT_EQ(rows[6], doctor_check_row("model_files", "ok", std::nullopt));
  EXPECT_EQ(rows[7], doctor_check_row("database", "ok", std::nullopt));
  EXPECT_EQ(rows[8]["name"], "webview");

  const json nothing = build_doctor_report(doctor_checks_of(false, {}, false, false, 4));
  EXPECT_EQ(nothing["status"], "issues_found");
  EXPECT_EQ(nothing["checks"][0]["status"], "fail");
  EXPECT_EQ(nothing["checks"][6]["fix"], "No model files found. Download a model from the setup wizard or Settings.");
  EXPECT_EQ(nothing["checks"][7]["fix"], "Database may be corrupted. Try restarting the app.");
  ASSERT_EQ(nothing["checks"].size(), 10u);
  EXPECT_EQ(nothing["checks"][9]["fix"],
            "4 jobs are running simultaneously. Consider clearing stuck jobs via POST /api/doctor/fix");

  const json healthy = build_doctor_report(doctor_checks_of(true, {}, true, true, 0));
  EXPECT_EQ(healthy["status"], "healthy");
  EXPECT_EQ(healthy["checks"][0], doctor_check_row("llama-server", "ok", std::nullopt));
}

TEST(DoctorReport, FreshValues) {
  const std::pair<const char*, bool> cases[] = {{"fresh=TRUE", true},   {"fresh=%20yes%20", true}, {"fresh=fresh", true},
                                                {"a=1&fresh=on", true}, {"fresh=0", false},        {"fresh=no", false},
                                                {"fresh=", false},      {"", false},               {"fresher=1", false}};
  for (const auto& [query, wanted] : cases) EXPECT_EQ(query_wants_fresh(query), wanted) << query;
}

TEST(DoctorReport, ModelFilesAndStuckJobs) {
  TempDir dir;
  dir.write("a/model.GGUF", "x");
  dir.write("b/sub/deep.gguf", "x");
  dir.write("c/notes.txt", "x");
  EXPECT_TRUE(folder_holds_model_file({dir.path() / "missing", dir.path() / "c", dir.path() / "a"}));
  EXPECT_FALSE(folder_holds_model_file({dir.path() / "b", dir.path() / "c"}));

  const int64_t now = 1'700'000'000;
  std::map<uint64_t, json> jobs{
      {1, {{"status", "running"}, {"created_at", std::to_string(now - 3600)}}},
      {2, {{"status", "running"}, {"created_at", std::to_string(now - 3601)}}},
      {3, {{"status", "running"}, {"created_at", "yesterday"}}},
      {4, {{"status", "done"}, {"created_at", "1"}}},
      {5, {{"status", "running"}, {"created_at", std::to_string(now + 99)}}},
  };
  EXPECT_EQ(fail_stuck_jobs(jobs, now), 1u);
  EXPECT_EQ(jobs[1]["status"], "running");
  EXPECT_EQ(jobs[2]["status"], "failed");
  EXPECT_EQ(jobs[3]["status"], "running");
  EXPECT_EQ(jobs[4]["status"], "done");
  EXPECT_EQ(jobs[5]["status"], "running");
}

void age_path(const fs::path& p, std::chrono::seconds by) {
  const time_t when = ::time(nullptr) - static_cast<time_t>(by.count());
  struct timeval times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::lutimes(p.c_str(), times), 0) << p;
}

TEST(DoctorTempCleanup, OldEntriesOfOursWithoutFollowingLinks) {
  TempDir dir;
  const fs::path tmp = dir.path() / "tmp";
  const fs::path outside = dir.path() / "outside";
  dir.write("outside/keep.txt", "kept");
  dir.write("tmp/old-work/file.txt", "x");
  dir.write("tmp/new-work/file.txt", "x");
  fs::create_directory_symlink(outside, tmp / "old-link");
  age_path(tmp / "old-work", std::chrono::hours(2));
  age_path(tmp / "old-link", std::chrono::hours(2));

  EXPECT_EQ(clear_old_temp_entries(tmp, std::chrono::hours(1)), std::nullopt);
  EXPECT_FALSE(fs::exists(tmp / "old-work"));
  EXPECT_TRUE(fs::exists(tmp / "new-work" / "file.txt"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "old-link")));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));

  // A link where the folder belongs is refused, and nothing behind it is touched.
  const fs::path linked = dir.path() / "data2" / "tmp";
  fs::create_directories(linked.parent_path());
  fs::create_directory_symlink(outside, linked);
  age_path(outside / "keep.txt", std::chrono::hours(5));
  EXPECT_NE(clear_old_temp_entries(linked, std::chrono::hours(1)), std::nullopt);
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_EQ(clear_old_temp_entries(dir.path() / "none", std::chrono::hours(1)), std::nullopt);
}

// A node state on a real database whose main lane port answers nothing.
class DoctorRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    server::AppStateInit init;
    init.database = db::testing::open_or_die(dir_.file("sivora.db"));
    init.lanes = std::make_shared<lanes::LaneRuntimeState>(lanes::LanePorts{.main = 1, .operator_lane = 1});
    state_ = std::make_shared<server::AppState>(std::move(init));
    state_->blocking_pool = &pool_;
  }
  json call(const server::RouteTable& rows, size_t row, const std::string& query = "") {
    http::Request request;
    request.method = rows[row].method;
    request.path = rows[row].path;
    request.query = query;
    const http::Response answer = sivo::testing::run_awaitable(rows[row].handler(request, *state_));
    EXPECT_EQ(answer.status, 200);
    return json::parse(answer.body);
  }

  TempDir dir_;
  std::shared_ptr<server::AppState> state_;
  http::BlockingPool pool_{"doctor-pool", 1 << 20, 2, [](std::string_view, std::string_view) {}};
};

TEST_F(DoctorRoutes, ProbesOpenAndClosedSocketsAndFixesWhatItCan) {
  sivo::testing::StubHttpServer ollama([](const sivo::testing::StubRequest& req, sivo::testing::StubConnection& c) {
    c.send_response(200, "application/json", req.target == "/api/tags" ? R"({"models":[{"name":"m:1"}]})" : "{}");
  });
  uint16_t closed = 0;
  {
    sivo::testing::StubHttpServer gone([](const sivo::testing::StubRequest&, sivo::testing::StubConnection&) {});
    closed = gone.port();
  }
  ModelsDeps deps = models_deps(*state_);
  deps.ollama_ports = {closed, ollama.port()};
  const auto rows = doctor_routes(std::make_shared<const ModelsDeps>(deps));

  const json report = call(rows, 0);
  EXPECT_EQ(report["status"], "healthy") << report.dump();
  EXPECT_EQ(report["checks"][0]["status"], "warn");
  EXPECT_EQ(report["checks"][1]["status"], "warn");
  EXPECT_EQ(report["checks"][2]["status"], "ok");
  EXPECT_EQ(report["checks"][4], doctor_check_row("model_files", "ok", std::nullopt))
      << "the Ollama stand-in lists a model";
  EXPECT_EQ(report["checks"][5], doctor_check_row("database", "ok", std::nullopt));

  // Within the minute the same report comes back; `fresh` builds a new one.
  const size_t asked = ollama.request_count();
  EXPECT_EQ(call(rows, 0), report);
  EXPECT_EQ(ollama.request_count(), asked);
  EXPECT_EQ(call(rows, 0, "fresh=1"), report);
  EXPECT_GT(ollama.request_count(), asked);

  state_->swarm_jobs.write([](auto& jobs) {
    jobs[7] = {{"status", "running"}, {"created_at", "1"}};
    jobs[8] = {{"status", "running"}, {"created_at", std::to_string(::time(nullptr))}};
  });
  const json fixed = call(rows, 1);
  EXPECT_EQ(fixed["ok"], true);
  EXPECT_EQ(fixed["fixes_applied"],
            json::array({"Cleared 1 stuck jobs", "Database compacted (VACUUM)",
                         "llama-server is down, but Ollama fallback is available so background tasks can keep running"}))
      << fixed.dump();
  EXPECT_EQ(state_->swarm_jobs.read([](const auto& jobs) { return jobs.at(7)["status"]; }), "failed");
}

}  // namespace
}  // namespace sivo::api::models
