// A test fixture with real lanes of the scripted stand-in engine of the lanes' test fixtures: a lane
// supervisor whose engine is the stand-in, the memory judge's model file, a main lane on a quiet
// port started on request with the work admission its background calls go through (reading a real
// registry of chat turns in flight), and helpers that script the answers and read the requests the
// stand-in received.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "chat/state/inflight_turns.h"
#include "core/env.h"
#include "core/http_client.h"
#include "core/testing/source_paths.h"
#include "db/stores/helper_trial_ledger.h"
#include "db/testing/db_fixtures.h"
#include "lanes/lane_probes.h"
#include "lanes/lane_supervisor.h"
#include "lanes/testing/lane_test_ports.h"
#include "lanes/work_admission.h"
#include "memory/librarian_services.h"

namespace sivo::memory::testing {

class StandinLanesTest : public db::testing::FreshDbTest {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    engine_ = dir_.path() / "engine" / "llama-server";
    fs::create_directories(engine_.parent_path());
    fs::copy_file(fs::path(SIVO_STANDIN_ENGINE), engine_);
    ::chmod(engine_.c_str(), 0700);
    env_.set("SIVO_LLAMA_SERVER_BIN", engine_.string());
    model_ = dir_.path() / "judge.gguf";
    std::ofstream(model_) << "GGUF";
    env_.set("SIVO_MEMORY_GGUF", model_.string());
    lanes::LaneConfig c;
    c.data_dir = dir_.path();
    c.env = &env_;
    lanes::FolderContext f;
    f.data_dir = dir_.path();
    c.folders = f;
    c.detect_gpus = [] { return std::vector<lanes::GpuInfo>{}; };
    c.main_port = lanes::test_ports::quiet_free_port();
    main_port_ = c.main_port;
    lanes_ = std::make_unique<lanes::LaneSupervisor>(std::move(c));
    judge_port_ = lanes::test_ports::quiet_free_port();
    make_admission(lanes::WorkAdmissionConfig{}.admission_wait);
    db::testing::exec_ok(db_->lock_database_connection().get(),
                         "INSERT OR IGNORE INTO users (id, username) VALUES (1, 'owner')");
  }
  void TearDown() override { lanes_->shutdown(); }

  // The work admission the librarian's calls go through, waiting at most `wait` behind a turn.
  void make_admission(std::chrono::milliseconds wait) {
    lanes::WorkAdmissionConfig admission;
    admission.env = &env_;
    admission.readiness = &lanes_->runtime().readiness;
    admission.api_keys = &lanes_->runtime().api_keys;
    admission.inflight_turns = [this] { return turns_.inflight_turns(); };
    admission.frontdesk_stamp = [this] { return turns_.frontdesk_last_ms(); };
    admission.admission_wait = wait;
    admission_ = std::make_shared<lanes::WorkAdmission>(std::move(admission));
    admission_->engine_port = main_port_;
  }

  LibrarianServices services(bool with_judge = true) {
    LibrarianServices s{*db_, nullptr, &env_};
    s.http = &http_;
    s.keys = &lanes_->runtime().api_keys;
    s.main_port = main_port_;
    s.admission = admission_;
    // Each ask reads the stored ledger again (the copy is always 30 s old by then).
    s.measured_judge_note = [this] {
      ledger_now_ += db::kHelperLedgerRefreshSecs;
      return ledger_.measured_helper_note_fresh(*db_, nullptr, db::HelperKind::Memory, "memory_judge",
                                                ledger_now_);
    };
    if (with_judge) s.ensure_judge = [this] { return lanes_->ensure_memory_judge_lane(judge_port_); };
    return s;
  }
  // The stand-in as the main lane, answering before this returns.
  void start_main_lane() {
    ASSERT_TRUE(lanes_->launch_helper_lane("main", model_, main_port_, {}));
    for (int i = 0; i < 200 && !lanes::probe_lane_health(lanes_->runtime().api_keys, main_port_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(lanes::probe_lane_health(lanes_->runtime().api_keys, main_port_));
  }
  // The prompt of a request the stand-in received: a judge's prompt, or the main lane's one message.
  static std::string prompt_of(const nlohmann::json& request) {
    if (request.contains("prompt")) return request["prompt"];
    return request["messages"][0]["content"];
  }
  // The first [needle, content] whose needle is in a prompt gives that completion's content.
  void script(const std::vector<std::pair<std::string, std::string>>& answers) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [needle, content] : answers) list.push_back({needle, content});
    std::ofstream(engine_.parent_path() / "answers.json") << list.dump();
  }
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(engine_.parent_path() / "requests.log");
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  std::vector<std::string> starts() const {
    std::vector<std::string> out;
    std::ifstream in(engine_.parent_path() / "starts.log");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  MapEnv env_;
  std::filesystem::path engine_, model_;
  std::unique_ptr<lanes::LaneSupervisor> lanes_;
  HttpClient http_;
  uint16_t main_port_ = 0, judge_port_ = 0;
  chat::InflightTurnRegistry turns_;
  std::shared_ptr<lanes::WorkAdmission> admission_;
  db::HelperLedgerCache ledger_;
  int64_t ledger_now_ = 1700000000;
};

}  // namespace sivo::memory::testing
