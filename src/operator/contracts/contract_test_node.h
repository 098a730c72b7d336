// What the contract checks' tests share: a node's state over a database file (so its sandbox has a
// data folder), an owner's run with its outcome, and whether the sandbox and python3 run here.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/python_runner.h"
#include "core/testing/temp_dir.h"
#include "db/database.h"
#include "operator/contracts/contract_run.h"
#include "sandbox/testing/sandbox_probe.h"
#include "server/app_state.h"

namespace sivo::operator_::contracts::testing {

struct SandboxNode {
  sivo::testing::TempDir dir;
  std::shared_ptr<server::AppState> state;
  std::shared_ptr<RunContext> run = std::make_shared<RunContext>();
  OperatorResult result;
  SandboxNode() {
    std::filesystem::create_directories(dir.path() / "data");
    server::AppStateInit init;
    auto opened = db::Database::open((dir.path() / "data" / "sivora.db").string());
    if (opened) init.database = *opened;
    state = std::make_shared<server::AppState>(std::move(init));
  }
  ContractRun contract() {
    return ContractRun{.state = *state,
                       .run = run,
                       .result = result,
                       .deadline = SystemClock::instance().steady_now() + std::chrono::seconds(120)};
  }
};

inline bool sandbox_runs_here() { return python_available() && sandbox::testing::bwrap_runs_contained(); }

inline void put(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace sivo::operator_::contracts::testing
