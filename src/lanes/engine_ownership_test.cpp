// Which processes a node may signal, against real processes: stand-ins for engines (a Python
// process that names itself "llama-server" and carries an engine's "--port" and file arguments)
// that differ from the node's own engine in one thing each: another data folder, no entry in the
// node's record, a recorded pid that now names another process, another network namespace,
// another user. The supervisor's clean-up paths end only the node's own one.
#include "core/testing/installed.h"
#include "lanes/engine_ownership.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/child_process.h"
#include "core/env.h"
#include "core/testing/temp_dir.h"
#include "lanes/lane_supervisor.h"
#include "lanes/proc_table.h"
#include "lanes/testing/lane_test_ports.h"

namespace sivo::lanes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets its own process name, as the engine's is, then waits to be ended.
constexpr const char* kEngineStandIn =
    "import ctypes, time\n"
    "ctypes.CDLL(None).prctl(15, b'llama-server', 0, 0, 0)\n"
    "time.sleep(120)\n";

enum class Differs { nothing, data_folder, not_recorded, pid_reused, net_namespace, user };

struct Kind {
  const char* name;
  Differs differs;
  const char* reason;  // part of why_not_ours's answer; empty for the node's own engine
};

const Kind kKinds[] = {
    {"the node's own engine", Differs::nothing, ""},
    {"another data folder", Differs::data_folder, "data folder"},
    {"not in the record", Differs::not_recorded, "did not start it"},
    {"a recorded pid that names another process now", Differs::pid_reused, "did not start it"},
    {"another network namespace", Differs::net_namespace, "network namespace"},
    {"another user", Differs::user, "another user"},
};

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class EngineOwnership : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    python_ = fs::canonical("/usr/bin/python3", ec);
    SIVO_SKIP_UNLESS_INSTALLED(!ec) << "no /usr/bin/python3";
    if (::geteuid() != 0) GTEST_SKIP() << "another namespace and another user need root";
    data_ = dir_.path() / "data";
    other_data_ = dir_.path() / "other-data";
    fs::create_directories(data_);
    fs::create_directories(other_data_);
    port_ = test_ports::quiet_free_port();
    owner_ = EngineOwner{.engine = python_, .data_dir = data_};
  }

  struct Running {
    const Kind* kind;
    std::unique_ptr<ChildProcess> child;
  };

  // One stand-in of each kind claiming the port, each recorded as the kind asks.
  std::vector<Running> start_all() {
    std::vector<Running> all;
    std::vector<pid_t> reused;
    const StartedEngineRecord record(data_);
    for (const Kind& kind : kKinds) {
      const fs::path folder = kind.differs == Differs::data_folder ? other_data_ : data_;
      std::vector<std::string> engine_args = {"-c",         kEngineStandIn,
                                              "--port",     std::to_string(port_),
                                              "--log-file", (folder / "engine.log").string()};
      ChildSpec spec;
      if (kind.differs == Differs::net_namespace) {
        spec.program = "/usr/bin/unshare";
        spec.args = {"-n", python_.string()};
      } else if (kind.differs == Differs::user) {
        spec.program = "/usr/bin/setpriv";
        spec.args = {"--reuid=65534", "--regid=65534", "--clear-groups", python_.string()};
      } else {
        spec.program = python_;
      }
      spec.args.insert(spec.args.end(), engine_args.begin(), engine_args.end());
      auto child = ChildProcess::spawn(spec);
      EXPECT_TRUE(child) << kind.name;
      if (!child) continue;
      const pid_t pid = (*child)->pid();
      // Ready once it carries the engine's name and arguments (after unshare or setpriv ran it).
      EXPECT_TRUE(wait_until(
          [&] {
            for (const auto& p : process_table_snapshot())
              if (p.pid == pid) return is_lane_engine_on_port(p, port_) && p.exe == python_;
            return false;
          },
          30s))
          << kind.name;
      if (kind.differs == Differs::pid_reused)
        reused.push_back(pid);
      else if (kind.differs != Differs::not_recorded)
        record.note(pid);
      all.push_back({&kind, std::move(*child)});
    }
    // What an earlier process with the pid left in the record: another start time. Written after
    // the notes, which drop such entries.
    for (const pid_t pid : reused)
      std::ofstream(record.folder() / std::to_string(pid)) << (*process_start_ticks(pid) + 1) << "\n";
    return all;
  }

  testing::TempDir dir_;
  fs::path python_, data_, other_data_;
  uint16_t port_ = 0;
  EngineOwner owner_;
};

TEST_F(EngineOwnership, OnlyTheNodesOwnEngineIsItsToSignal) {
  std::vector<Running> all = start_all();
  ASSERT_EQ(all.size(), std::size(kKinds));
  const auto table = process_table_snapshot();
  for (const Running& r : all) {
    SCOPED_TRACE(r.kind->name);
    const auto it =
        std::find_if(table.begin(), table.end(), [&](const ProcessEntry& e) { return e.pid == r.child->pid(); });
    ASSERT_NE(it, table.end());
    const auto why = why_not_ours(*it, port_, owner_);
    if (r.kind->differs == Differs::nothing) {
      EXPECT_FALSE(why) << *why;
    } else {
      ASSERT_TRUE(why);
      EXPECT_NE(why->find(r.kind->reason), std::string::npos) << *why;
    }
    // Another port is never this engine's.
    EXPECT_TRUE(why_not_ours(*it, static_cast<uint16_t>(port_ + 1), owner_));
  }
  EXPECT_EQ(own_engines_on_port(table, port_, owner_), std::vector<pid_t>{all[0].child->pid()});
}

// Each clean-up path of the supervisor that ends engines on a lane port: only the node's own
// engine goes, every other one is still running afterwards.
TEST_F(EngineOwnership, TheSupervisorsCleanUpsEndOnlyTheNodesOwnEngine) {
  MapEnv env{{"SIVO_LLAMA_SERVER_BIN", python_.string()}};
  LaneConfig config;
  config.data_dir = data_;
  config.env = &env;
  LaneSupervisor lanes(std::move(config));
  ASSERT_EQ(lanes.engine_owner().engine, python_);
  struct Path {
    const char* name;
    std::function<void()> run;
  };
  const Path paths[] = {
      {"the sweep for engines an earlier run left", [&] { (void)lanes.stop_stale_engines(port_, 200ms); }},
      {"the launch's clearing of the lane port", [&] { (void)lanes.adopt_or_clear_lane_port(port_, std::nullopt); }},
  };
  for (const Path& path : paths) {
    SCOPED_TRACE(path.name);
    std::vector<Running> all = start_all();
    ASSERT_EQ(all.size(), std::size(kKinds));
    path.run();
    for (Running& r : all) {
      SCOPED_TRACE(r.kind->name);
      if (r.kind->differs == Differs::nothing)
        EXPECT_TRUE(wait_until([&] { return r.child->try_wait().has_value(); }, 10s)) << "the node's engine runs on";
      else
        EXPECT_FALSE(r.child->try_wait().has_value()) << "another's engine was ended";
    }
  }
}

}  // namespace
}  // namespace sivo::lanes
