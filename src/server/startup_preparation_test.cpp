#include "server/startup_preparation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/whole_file.h"
#include "core/workspace_roots.h"
#include "db/feature_switch.h"
#include "db/settings_store.h"
#include "db/testing/db_fixtures.h"
#include "server/self_update_receipt.h"
#include "server/swarm_job_file.h"

namespace sivo::server {
namespace {

using nlohmann::json;

size_t count_lines_containing(const log::Capture& capture, std::string_view needle) {
  size_t n = 0;
  for (const auto& l : capture.lines())
    if (l.text.find(needle) != std::string::npos) ++n;
  return n;
}

// A stand-in program file with a receipt beside it.
struct ReceiptFolder {
  testing::TempDir dir;
  std::filesystem::path program = dir.write("sivora", "the running build's bytes");
  std::filesystem::path receipt = dir.path() / kUpdateReceiptFileName;

  void write_receipt(const std::string& installed_sha, uint64_t installed_at, bool proved = false) {
    UpdateReceipt r;
    r.installed_at = installed_at;
    r.previous_sha256 = "0123456789abcdef";
    r.previous_path = dir.write("sivora.previous", "an older build").string();
    r.installed_sha256 = installed_sha;
    r.proved_healthy = proved;
    dir.write(kUpdateReceiptFileName, update_receipt_json(r));
  }
};

TEST(SelfUpdateReceipt, FingerprintIsTheFirstSixteenHexOfTheFilesSha256) {
  testing::TempDir dir;
  // SHA-256("abc") = ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad
  EXPECT_EQ(file_fingerprint(dir.write("f", "abc")), "ba7816bf8f01cfea");
  EXPECT_EQ(file_fingerprint(dir.path() / "missing"), std::nullopt);
}

TEST(SelfUpdateReceipt, AMatchingBuildIsProvenOnceAndTheLineIsPrintedOnce) {
  ReceiptFolder f;
  const std::string fingerprint = *file_fingerprint(f.program);
  f.write_receipt(fingerprint, 1000);
  log::Capture capture;
  EXPECT_EQ(settle_pending_self_update(f.program, 5000), SelfUpdateOutcome::proved);
  auto stored = parse_update_receipt(*read_whole_file(f.receipt));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->proved_healthy);
  EXPECT_EQ(stored->installed_sha256, fingerprint);
  EXPECT_EQ(settle_pending_self_update(f.program, 6000), SelfUpdateOutcome::nothing);
  EXPECT_EQ(count_lines_containing(capture,
                                   "[SelfUpdate] the build installed at 1000 came back up; it is no longer "
                                   "on trial"),
            1u);
}

TEST(SelfUpdateReceipt, AnotherBuildWaitsOutItsTrialThenTheReceiptIsRetiredAndTheProgramKept) {
  struct Case {
    uint64_t age;
    SelfUpdateOutcome outcome;
    bool receipt_left;
  };
  const std::vector<Case> cases = {{60, SelfUpdateOutcome::on_trial, true},
                                   {180, SelfUpdateOutcome::on_trial, true},
                                   {181, SelfUpdateOutcome::retired, false},
                                   {200, SelfUpdateOutcome::retired, false}};
  for (const auto& c : cases) {
    ReceiptFolder f;
    f.write_receipt("ffffffffffffffff", 10'000);
    log::Capture capture;
    EXPECT_EQ(settle_pending_self_update(f.program, 10'000 + c.age), c.outcome) << c.age;
    EXPECT_EQ(std::filesystem::exists(f.receipt), c.receipt_left) << c.age;
    // The program on disk is never replaced from the receipt's previous build.
    EXPECT_EQ(read_whole_file(f.program), "the running build's bytes") << c.age;
    EXPECT_EQ(capture.contains("never came back"), !c.receipt_left) << c.age;
  }
  // A clock behind the install time counts as no time passed.
  ReceiptFolder f;
  f.write_receipt("ffffffffffffffff", 10'000);
  EXPECT_EQ(settle_pending_self_update(f.program, 5), SelfUpdateOutcome::on_trial);
}

TEST(SelfUpdateReceipt, MissingBrokenOrProvenReceiptsChangeNothing) {
  ReceiptFolder f;
  EXPECT_EQ(settle_pending_self_update(f.program, 99'999), SelfUpdateOutcome::nothing);
  for (const std::string text : {"not json", "{}", R"({"installed_at":-1,"proved_healthy":false})"}) {
    f.dir.write(kUpdateReceiptFileName, text);
    EXPECT_EQ(settle_pending_self_update(f.program, 99'999), SelfUpdateOutcome::nothing) << text;
    EXPECT_EQ(read_whole_file(f.receipt), text);
  }
  f.write_receipt("ffffffffffffffff", 1, /*proved=*/true);
  EXPECT_EQ(settle_pending_self_update(f.program, 99'999), SelfUpdateOutcome::nothing);
  EXPECT_TRUE(std::filesystem::exists(f.receipt));
}

json stored_job(int64_t id, const std::string& status) {
  return {{"id", id},
          {"pipeline", "operator"},
          {"prompt", "build it"},
          {"status", status},
          {"current_step", 0u},
          {"fix_cycles", 0u},
          {"created_at", "1700000000"},
          {"events", json::array()}};
}

TEST(SwarmJobFile, RunningAndQueuedJobsAreInterruptedWithOneEventAndTheFileRewritten) {
  testing::TempDir dir;
  const auto file =
      dir.write("sivora/swarm_jobs.json", json::array({stored_job(1, "running"), stored_job(2, "queued"),
                                                       stored_job(7, "done"), stored_job(3, "running")})
                                              .dump());
  log::Capture capture;
  const auto swept = load_swarm_jobs(file, /*followed=*/{3}, 1'700'000'500);
  EXPECT_EQ(swept.swept, 2u);
  EXPECT_EQ(swept.next_job_id, 8u);
  ASSERT_EQ(swept.jobs.size(), 4u);
  EXPECT_EQ(swept.jobs.at(1)["status"], "interrupted");
  EXPECT_EQ(swept.jobs.at(2)["status"], "interrupted");
  EXPECT_EQ(swept.jobs.at(7)["status"], "done");
  EXPECT_EQ(swept.jobs.at(3)["status"], "running");  // a delegation still follows it
  ASSERT_EQ(swept.jobs.at(1)["events"].size(), 1u);
  const json event = swept.jobs.at(1)["events"][0];
  EXPECT_EQ(event["agent"], "operator");
  EXPECT_EQ(event["event_type"], "interrupted");
  EXPECT_EQ(event["timestamp"], "1700000500");
  EXPECT_EQ(
      event["data"],
      R"({"finalized":true,"status":"interrupted","summary":"Interrupted by an app restart; the single operator )"
      R"(lane was freed. Re-dispatch the task to run it again.","type":"op_run_finished"})");
  EXPECT_TRUE(capture.contains(
      "[operator] swept 2 stale running/queued job(s) to interrupted on startup (single lane freed)"));

  // The rewritten file holds the swept table; a second start sweeps nothing more.
  const json rewritten = json::parse(*read_whole_file(file));
  ASSERT_EQ(rewritten.size(), 4u);
  log::Capture again;
  const auto second = load_swarm_jobs(file, {3}, 1'700'000'600);
  EXPECT_EQ(second.swept, 0u);
  EXPECT_FALSE(again.contains("swept"));
  EXPECT_EQ(second.jobs.at(1)["events"].size(), 1u);
}

// A missing or empty list starts an empty table quietly; a file that is not a list is set aside
// (the next save would otherwise overwrite it); a damaged record costs only itself.
TEST(SwarmJobFile, BrokenFilesAreSetAsideAndBadRecordsSkipped) {
  testing::TempDir dir;
  struct Case {
    std::optional<std::string> content;
    size_t loaded;   // jobs in the table
    bool set_aside;  // moved to .unreadable
    bool logged;     // a line says what was skipped or set aside
  };
  const std::vector<Case> cases = {
      {std::nullopt, 0, false, false},
      {"[]", 0, false, false},
      {"", 0, true, true},
      {"{not json", 0, true, true},
      {R"([{"id": 1, "status": "running"}])", 0, false, true},  // a job without its members
      {json::array({stored_job(1, "done"), json("x")}).dump(), 1, false, true}};
  for (const auto& c : cases) {
    const auto file = dir.path() / "jobs.json";
    const auto aside = dir.path() / "jobs.json.unreadable";
    std::filesystem::remove(file);
    std::filesystem::remove(aside);
    if (c.content) dir.write("jobs.json", *c.content);
    log::Capture capture;
    const auto swept = load_swarm_jobs(file, {}, 1);
    const std::string label = c.content.value_or("<missing>");
    EXPECT_EQ(swept.jobs.size(), c.loaded) << label;
    EXPECT_EQ(swept.next_job_id, c.loaded + 1) << label;
    EXPECT_EQ(!capture.lines().empty(), c.logged) << label;
    EXPECT_EQ(std::filesystem::exists(aside), c.set_aside) << label;
    if (c.set_aside)
      EXPECT_EQ(read_whole_file(aside), c.content) << label;
    else
      EXPECT_EQ(read_whole_file(file), c.content) << label;
  }
}

// A job's change enters the table at once; the file follows in the background for the statuses
// that matter and for a job's first event, and a restart reads back what was saved last.
TEST(SwarmJobFile, TrackedUpdatesReachTheTableAndTheFile) {
  testing::TempDir dir;
  const auto file = dir.path() / "sivora" / "swarm_jobs.json";
  Guarded<std::map<uint64_t, json>> table;
  auto saver = std::make_shared<SwarmJobSaver>(file);
  db::SwarmJob job = *db::swarm_job_from_json(stored_job(4, "queued"));
  job.events.push_back({"tune", "queued", "{}", "1"});
  track_job_updates(table, saver, job);
  saver->flush();
  EXPECT_EQ(json::parse(*read_whole_file(file))[0]["status"], "queued");

  // A status outside the saved list with a second event stays in the table only.
  job.status = "reviewing";
  job.events.push_back({"tune", "note", "{}", "2"});
  track_job_updates(table, saver, job);
  saver->flush();
  EXPECT_EQ(table.read([](const auto& jobs) { return jobs.at(4)["status"]; }), "reviewing");
  EXPECT_EQ(json::parse(*read_whole_file(file))[0]["status"], "queued");

  // Many quick changes: the file ends with the last one.
  for (int i = 0; i < 50; ++i) {
    job.status = i % 2 ? "running" : "done";
    job.current_step = static_cast<uint64_t>(i);
    track_job_updates(table, saver, job);
  }
  saver->flush();
  const auto reloaded = load_swarm_jobs(file, {}, 1);
  EXPECT_EQ(reloaded.jobs.at(4)["current_step"], 49);
  EXPECT_EQ(reloaded.jobs.at(4)["status"], "interrupted");  // it was running when last saved
}

// The file keeps the 200 newest jobs, highest id first; the table keeps them all.
TEST(SwarmJobFile, ASaveKeepsTheTwoHundredHighestIdsHighestFirst) {
  testing::TempDir dir;
  const auto file = dir.path() / "sivora" / "swarm_jobs.json";
  std::map<uint64_t, json> jobs;
  for (int64_t id = 1; id <= 250; ++id) jobs[static_cast<uint64_t>(id)] = stored_job(id, "done");
  ASSERT_TRUE(save_swarm_jobs(file, jobs));
  const json saved = json::parse(*read_whole_file(file));
  ASSERT_EQ(saved.size(), 200u);
  EXPECT_EQ(saved.front()["id"], 250);
  EXPECT_EQ(saved.back()["id"], 51);
  for (size_t i = 1; i < saved.size(); ++i) EXPECT_GT(saved[i - 1]["id"], saved[i]["id"]);
  EXPECT_EQ(jobs.size(), 250u);
  EXPECT_EQ(load_swarm_jobs(file, {}, 1).next_job_id, 251u);
}

// A save that cannot write ends silently: the table keeps the change and nothing is logged.
TEST(SwarmJobFile, AFailedSaveIsSilent) {
  testing::TempDir dir;
  const auto blocked = dir.write("sivora", "a file where the folder belongs");
  Guarded<std::map<uint64_t, json>> table;
  auto saver = std::make_shared<SwarmJobSaver>(blocked / "swarm_jobs.json");
  log::Capture capture;
  track_job_updates(table, saver, *db::swarm_job_from_json(stored_job(5, "queued")));
  saver->flush();
  EXPECT_EQ(table.read([](const auto& jobs) { return jobs.at(5)["status"]; }), "queued");
  EXPECT_TRUE(capture.lines().empty());
}

// The save rule: the listed statuses exactly as written, or a job with at most one event.
TEST(SwarmJobFile, AnUpdateSavesForTheListedStatusesOrAtMostOneEvent) {
  const struct {
    const char* status;
    size_t events;
    bool saved;
  } kCases[] = {
      {"preparing", 1, true}, {"preparing", 0, true}, {"preparing", 3, false}, {"done", 3, true},
      {"interrupted", 2, true}, {"Done", 2, false},   {"queued", 5, true},      {"reviewing", 2, false},
  };
  for (const auto& c : kCases) {
    db::SwarmJob job = *db::swarm_job_from_json(stored_job(7, c.status));
    job.events.assign(c.events, db::SwarmEvent{"operator", "note", "{}", "1"});
    EXPECT_EQ(job_update_is_saved(job), c.saved) << c.status << " with " << c.events << " events";
  }
}

TEST(SwarmJobFile, ThePathFollowsTheUsersDataFolderAndNeverATemporaryOne) {
  const std::filesystem::path data = "/srv/sivo-data";
  EXPECT_EQ(swarm_jobs_path(MapEnv{{"XDG_DATA_HOME", "/x/share"}, {"HOME", "/home/u"}}, data),
            "/x/share/sivora/swarm_jobs.json");
  EXPECT_EQ(swarm_jobs_path(MapEnv{{"XDG_DATA_HOME", "  "}, {"HOME", "/home/u"}}, data),
            "/home/u/.local/share/sivora/swarm_jobs.json");
  EXPECT_EQ(swarm_jobs_path(MapEnv{}, data), "/srv/sivo-data/swarm_jobs.json");
}

class StartupSettings : public db::testing::FreshDbTest {
 protected:
  void set(const std::string& key, const std::string& value) {
    ASSERT_TRUE(db::upsert_setting(*db_, nullptr, kOwnerAccountId, key, value));
  }
};

TEST_F(StartupSettings, PublicEndpointIsTrimmedAndBlankMeansNone) {
  EXPECT_EQ(read_public_endpoint(*db_), std::nullopt);
  set("public_endpoint", "   ");
  EXPECT_EQ(read_public_endpoint(*db_), std::nullopt);
  set("public_endpoint", "  https://node.example:8443 \n");
  EXPECT_EQ(read_public_endpoint(*db_), "https://node.example:8443");
}

TEST_F(StartupSettings, DaemonStateKeepsItsCountsButNeverStartsRunning) {
  EXPECT_EQ(restore_daemon_state(*db_).tasks_executed, 0u);
  set("zevozu_daemon_state", "not json");
  const DaemonState broken = restore_daemon_state(*db_);
  EXPECT_FALSE(broken.running);
  EXPECT_EQ(broken.tasks_executed, 0u);
  EXPECT_TRUE(broken.task_last_run.empty());

  set("zevozu_daemon_state",
      R"({"running":true,"started_at":1700000000,"tasks_executed":42,"last_check":1700000100,)"
      R"("task_last_run":{"health":1700000050,"digest":1700000060}})");
  const DaemonState saved = restore_daemon_state(*db_);
  EXPECT_FALSE(saved.running);
  EXPECT_EQ(saved.started_at, 0u);
  EXPECT_EQ(saved.tasks_executed, 42u);
  EXPECT_EQ(saved.last_check, 1700000100u);
  EXPECT_EQ(saved.task_last_run,
            (std::map<std::string, uint64_t>{{"digest", 1700000060}, {"health", 1700000050}}));
}

TEST_F(StartupSettings, AnExplicitOffFromAnySourceWinsTheSwitch) {
  struct Case {
    std::optional<std::string> row;
    std::optional<std::string> app_settings;
    std::optional<std::string> env;
    bool on;
    std::string source;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, true, "default"},
      {"off", std::nullopt, std::nullopt, false, "row"},
      {"true", R"({"proactive_enabled": false})", std::nullopt, false, "app_settings"},
      {std::nullopt, R"({"proactive_enabled": "1"})", std::nullopt, true, "app_settings"},
      {"maybe", R"({"other": false})", std::nullopt, true, "default"},
      {"on", std::nullopt, "0", false, "environment"},
      {std::nullopt, "not json", "yes", true, "environment"},
  };
  for (const auto& c : cases) {
    db::testing::TempDir dir;
    auto db = db::testing::open_or_die(dir.file("s.db"));
    if (c.row) {
      ASSERT_TRUE(db::upsert_setting(*db, nullptr, kOwnerAccountId, "proactive_enabled", *c.row));
    }
    if (c.app_settings) {
      ASSERT_TRUE(db::upsert_setting(*db, nullptr, kOwnerAccountId, "app_settings", *c.app_settings));
    }
    // The variable may be any the environment table lists; a test environment refuses others.
    MapEnv env;
    if (c.env) env.set("SIVO_LIBRARIAN", *c.env);
    const auto result = db::resolve_feature_switch(*db, "proactive_enabled", env, "SIVO_LIBRARIAN", true);
    const std::string label =
        c.row.value_or("-") + " / " + c.app_settings.value_or("-") + " / " + c.env.value_or("-");
    EXPECT_EQ(result.enabled, c.on) << label;
    EXPECT_EQ(result.decided_by, c.source) << label;
  }
  // The start-up reads the switch without any environment variable.
  EXPECT_TRUE(resolve_proactive_enabled(*db_, MapEnv{{"proactive_enabled", "0"}}));
  set("app_settings", R"({"proactive_enabled": false})");
  EXPECT_FALSE(resolve_proactive_enabled(*db_, MapEnv{}));
}

TEST_F(StartupSettings, TheStartKeepsCanonicalWritingRootsAndBuildsTheProviderClientWithItsSettings) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  const fs::path real_home = dir.path() / "real-home";
  fs::create_directories(real_home / "Sivo");
  fs::create_directories(dir.path() / "scratch");
  fs::create_directory_symlink(real_home, dir.path() / "home");
  const MapEnv env{{"HOME", (dir.path() / "home").string()},
                   {"XDG_DATA_HOME", (dir.path() / "data").string()},
                   {"TMPDIR", (dir.path() / "scratch").string()}};

  StartupInputs in;
  in.database = db_;
  in.env = &env;
  in.provider_client_settings = {.connect_timeout = std::chrono::seconds(15),
                                 .read_timeout = std::chrono::seconds(75)};
  const auto state = prepare_startup(std::move(in));

  const auto& roots = state->workspace_roots;
  ASSERT_EQ(roots.size(), 13u);
  // An existing root is reached through the link to its real folder; a missing one stays as written.
  EXPECT_EQ(roots.back(), real_home / "Sivo");
  EXPECT_EQ(roots.front(), dir.path() / "home" / "SivoProjects");
  EXPECT_EQ(roots[9], dir.path() / "scratch");
  EXPECT_EQ(roots, resolve_workspace_roots(env));
  EXPECT_EQ(std::count(roots.begin(), roots.end(), fs::path("/tmp")), 1);
  // Undo has the user's own folders only: none of the temporary ones.
  EXPECT_EQ(state->undo_roots, list_undo_roots(env));
  for (const auto& root : state->undo_roots) {
    EXPECT_NE(root, fs::path("/tmp"));
    EXPECT_NE(root.parent_path(), dir.path() / "scratch") << root;
  }

  EXPECT_EQ(state->http_client->settings().read_timeout, std::chrono::seconds(75));
  EXPECT_EQ(state->http_client->settings().connect_timeout, std::chrono::seconds(15));
  // Without settings the client has no limits of its own.
  EXPECT_FALSE(build_provider_http_client({})->settings().read_timeout.has_value());
}

}  // namespace
}  // namespace sivo::server

namespace sivo::server {
namespace {

TEST(OllamaServicePorts, TheSettingsListIsTakenOnlyWhenEveryEntryIsAPort) {
  const std::vector<uint16_t> usual = {11434, 11435, 11436, 11437};
  struct Case {
    std::optional<std::string> setting;
    std::vector<uint16_t> ports;
  };
  const Case cases[] = {
      {std::nullopt, usual},
      {"40001", {40001}},
      {" 40001 , 40002,40003 ", {40001, 40002, 40003}},
      {"40001,", usual},
      {"40001,x", usual},
      {"0", usual},
      {"70000", usual},
      {"", usual},
  };
  for (const Case& c : cases) {
    MapEnv env;
    if (c.setting) env.set("SIVO_OLLAMA_SERVICE_PORTS", *c.setting);
    EXPECT_EQ(ollama_service_ports(env), c.ports) << c.setting.value_or("(unset)");
  }
}

}  // namespace
}  // namespace sivo::server
