// The tool gate on the real engine with the tiny model, its answers held to a grammar: a malformed
// read_file reaches the executor of a node's state, the node's lane supervisor starts the gate
// lane once for two concurrent first calls, both calls are repaired and run, an answer that renames
// the tool is refused, and no gate engine is left once the node's lanes shut down.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/testing/temp_dir.h"
#include "db/database.h"
#include "lanes/lane_runtime_state.h"
#include "lanes/lane_supervisor.h"
#include "lanes/testing/lane_test_ports.h"
#include "lanes/testing/llama_assets.h"
#include "lanes/testing/test_lane_config.h"
#include "operator/model/app_tool_services.h"
#include "operator/model/operator_state.h"
#include "operator/tools/tool_executor.h"
#include "server/app_state.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A grammar that lets the tiny model answer only this one call, written out in full.
json gate_answer_grammar(const std::string& tool, const std::string& path) {
  const std::string answer = json{{"arguments", {{"path", path}}}, {"name", tool}}.dump();
  std::string literal;
  for (char c : answer) {
    if (c == '"' || c == '\\') literal += '\\';
    literal += c;
  }
  return {{"grammar", "root ::= \"" + literal + "\""}};
}

size_t count_lines_with(const log::Capture& capture, std::string_view needle) {
  size_t n = 0;
  for (const auto& line : capture.lines())
    if (line.text.find(needle) != std::string::npos) ++n;
  return n;
}

class ToolGateLive : public ::testing::Test {
 protected:
  void SetUp() override {
    SIVO_REQUIRE_LLAMA_ASSETS();
    env_.set("SIVO_LLAMA_SERVER_BIN", lanes::lane_assets::llama_server_for_tests().string());
    env_.set("SIVO_TOOLGATE_GGUF", lanes::lane_assets::tiny_model_for_tests().string());
    auto db = db::Database::open(dir_.file("sivora.db"));
    ASSERT_TRUE(db.has_value());
    server::AppStateInit init;
    init.device_id = "dev";
    init.database = *db;
    init.lanes = std::make_shared<lanes::LaneRuntimeState>(lanes::LanePorts{.main = 0, .operator_lane = 0});
    state_ = std::make_unique<server::AppState>(std::move(init));
    supervisor_ = std::make_shared<lanes::LaneSupervisor>(lanes::testing::test_lane_config(dir_.path(), &env_, state_->lanes));
    state_->lanes->supervisor.set(supervisor_);
    gate_port_ = lanes::test_ports::quiet_free_port();
    operator_state(*state_).tool_gate_port = gate_port_;
    // The tiny model reads the whole catalogue on a shared, busy test machine: more time than the
    // node's limit, which a real gate model on its GPU meets.
    operator_state(*state_).tool_gate_limit = std::chrono::seconds(90);
    // The project lies beside the data folder: file tools never touch the data folder itself.
    project_ = project_dir_.path() / "project";
    fs::create_directories(project_);
    std::ofstream(project_ / "notes.txt") << "gate repaired this read\n";
  }
  void TearDown() override {
    if (supervisor_) supervisor_->shutdown();
  }

  std::string run_call(const ToolCall& call) {
    auto services = operator_tool_services(*state_, env_, SystemClock::instance());
    auto run = std::make_shared<RunContext>();
    run->account_id = 1;
    run->project_folder = project_;
    run->request = "read notes.txt";
    ToolExecution execution{*run};
    return execute_operator_tool(services, execution, call);
  }

  log::Capture capture_;
  sivo::testing::TempDir dir_;
  sivo::testing::TempDir project_dir_;
  MapEnv env_;
  std::unique_ptr<server::AppState> state_;
  std::shared_ptr<lanes::LaneSupervisor> supervisor_;
  uint16_t gate_port_ = 0;
  fs::path project_;
};

TEST_F(ToolGateLive, ConcurrentFirstCallsStartOneLaneAndBothAreRepaired) {
  operator_state(*state_).tool_gate_request_extra = gate_answer_grammar("read_file", "notes.txt");
  const ToolCall malformed{"read_file", {{"path", json::array({"notes.txt"})}}};
  auto first = std::async(std::launch::async, [&] { return run_call(malformed); });
  auto second = std::async(std::launch::async, [&] { return run_call(malformed); });
  for (auto* answer : {&first, &second}) {
    const std::string text = answer->get();
    EXPECT_NE(text.find("gate repaired this read"), std::string::npos) << text;
  }
  EXPECT_EQ(count_lines_with(capture_, "[Sivo-Tools 1.0] starting tool-call gate lane on port " +
                                           std::to_string(gate_port_) + " (tiny-llama.gguf)"),
            1u);
  EXPECT_EQ(count_lines_with(capture_, "[Sivo-Tools 1.0] repaired tool call 'read_file' -> 'read_file'"), 2u);

  // The lane is the node's child, and the node's shutdown leaves none behind.
  std::optional<pid_t> pid;
  for (const auto& lane : supervisor_->lane_statuses())
    if (lane.port == gate_port_) pid = lane.pid;
  ASSERT_TRUE(pid);
  EXPECT_EQ(::kill(*pid, 0), 0);
  supervisor_->shutdown();
  errno = 0;
  EXPECT_EQ(::kill(*pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  for (const auto& lane : supervisor_->lane_statuses()) EXPECT_FALSE(lane.pid) << lane.lane_name;
}

TEST_F(ToolGateLive, AnAnswerThatRenamesTheToolIsRefused) {
  operator_state(*state_).tool_gate_request_extra = gate_answer_grammar("delete_file", "notes.txt");
  const std::string text = run_call({"read_file", {{"path", 7}}});
  EXPECT_TRUE(text.starts_with("[read_file] VALIDATION FAILED:")) << text;
  EXPECT_EQ(count_lines_with(capture_, "starting tool-call gate lane"), 1u) << "the gate was asked";
  EXPECT_EQ(count_lines_with(capture_, "repaired tool call"), 0u);
  EXPECT_TRUE(fs::exists(project_ / "notes.txt"));
}

}  // namespace
}  // namespace sivo::operator_
