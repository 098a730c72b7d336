// Tuning through the node as the owner meets it: a source tree holding stand-in training scripts
// (SIVO_SOURCE_ROOT), nvidia-smi replaced by a fake reporting one large GPU, and the node's job
// table read back from the swarm job file it writes. A dry run and a real run each finish and
// apply; a second tune while one runs is refused with 409; the scripts see no provider key.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "lanes/gpu_inventory.h"
#include "node_harness.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const char* const kTuneScripts[] = {"export_trajectories.py", "augment_tool_sft.py", "train_lora.py",
                                    "merge_and_convert.py", "eval_with_verifier.py"};

// A source tree for the node (it holds server/ui) with the stand-in under the five script names.
fs::path tune_source_tree(const fs::path& work) {
  const fs::path tree = work / "tree";
  fs::create_directories(tree / "server/ui");
  fs::create_directories(tree / "scripts/finetune");
  ::chmod(tree.c_str(), 0755);
  const fs::path standin = fs::path(SIVO_SOURCE_DIR) / "tests/tune_standin/trainer_standin.py";
  for (const char* name : kTuneScripts) fs::copy_file(standin, tree / "scripts/finetune" / name);
  return tree;
}

// A PATH whose nvidia-smi reports one GPU with 24 GB free.
std::string tune_gpu_path(const fs::path& work) {
  const fs::path dir = work / "fake-gpu";
  fs::create_directories(dir);
  std::ofstream(dir / "nvidia-smi") << "#!/bin/sh\necho '0, NVIDIA Tune Test, 24564, 1024, 23540, 3, 8.9'\n";
  ::chmod((dir / "nvidia-smi").c_str(), 0700);
  const char* old = std::getenv("PATH");
  return dir.string() + ":" + (old ? old : "/usr/bin:/bin");
}

std::optional<json> tune_job_in_file(const fs::path& file, uint64_t id) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  const json list = json::parse(in, nullptr, false);
  if (!list.is_array()) return std::nullopt;
  for (const auto& job : list)
    if (job.value("id", uint64_t{0}) == id) return job;
  return std::nullopt;
}

// The job as the node last saved it, once its status is one of `statuses`.
std::optional<json> wait_for_tune_job(const fs::path& file, uint64_t id, const std::vector<std::string>& statuses,
                                      std::chrono::milliseconds limit) {
  std::optional<json> job;
  wait_until(
      [&] {
        job = tune_job_in_file(file, id);
        return job && std::find(statuses.begin(), statuses.end(), job->value("status", "")) != statuses.end();
      },
      limit);
  return job;
}

TEST(TuneNode, DryRunRealRunApplyAndOneTuneAtATime) {
  // The smallest tune needs 12 GiB of free memory, read from this machine.
  if (lanes::read_mem_available_mb().value_or(0) < 12800)
    GTEST_SKIP() << "this machine has less than the 12 GiB of free memory a tune needs";
  TempDir work;
  const fs::path tree = tune_source_tree(work.path());
  std::ofstream(tree / "hang_train_lora.py") << "";  // the first real run waits in its training step
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  NodeProcess node(headless_node_env(data, port, 0,
                                     {{"PATH", tune_gpu_path(work.path())},
                                      {"SIVO_SOURCE_ROOT", tree.string()},
                                      {"OPENAI_API_KEY", "sk-node-secret"}}),
                   work.path());
  ASSERT_TRUE(node.wait_for_line("Headless node running", 20s)) << node.output();
  const std::string key = read_local_key(data);
  const fs::path jobs_file = work.path() / "share" / "sivora" / "swarm_jobs.json";

  // Without the owner's key nothing starts.
  auto anonymous = http_send(port, "POST", "/api/models/tune", {{"Content-Type", "application/json"}}, "{}");
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401) << anonymous->body;

  // A dry run: four events, no script.
  auto dry = post_json_with_local_key(port, key, "/api/models/tune", R"({"dry_run":true})");
  ASSERT_TRUE(dry);
  ASSERT_EQ(dry->status, 200) << dry->body;
  const json queued = json::parse(dry->body);
  EXPECT_EQ(queued["pipeline"], "tune_to_sivo");
  EXPECT_EQ(queued["feasibility"]["selected_gpu"]["name"], "NVIDIA Tune Test");
  const uint64_t dry_id = queued["job_id"];
  EXPECT_EQ(queued["events_url"], "/api/swarm/jobs/" + std::to_string(dry_id) + "/events");
  auto dry_job = wait_for_tune_job(jobs_file, dry_id, {"done"}, 10s);
  ASSERT_TRUE(dry_job) << node.output();
  EXPECT_EQ((*dry_job)["events"].size(), 4u) << dry_job->dump();
  EXPECT_FALSE(fs::exists(tree / "calls.jsonl"));

  // A real run waits in its training step; a second one is refused meanwhile.
  auto real = post_json_with_local_key(port, key, "/api/models/tune", R"({"model":"  Qwen3.5-0.8B  "})");
  ASSERT_TRUE(real);
  ASSERT_EQ(real->status, 200) << real->body;
  const uint64_t real_id = json::parse(real->body)["job_id"];
  EXPECT_NE(real_id, dry_id);
  ASSERT_TRUE(wait_until([&] { return fs::exists(tree / "hang.pid"); }, 20s)) << node.output();
  auto second = post_json_with_local_key(port, key, "/api/models/tune", "{}");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 409) << second->body;
  EXPECT_EQ(json::parse(second->body)["job_id"], real_id);
  auto not_yet = post_json_with_local_key(port, key, "/api/models/tune/apply",
                                          R"({"job_id":)" + std::to_string(real_id) + "}");
  ASSERT_TRUE(not_yet);
  EXPECT_EQ(json::parse(not_yet->body)["error"], "tune job is not done yet") << not_yet->body;

  // The training step ends (its wait is cut short by removing the hold and killing the script):
  // the run fails there with the script's exit, and a new run goes through all five steps.
  fs::remove(tree / "hang_train_lora.py");
  pid_t hung = 0;
  std::ifstream(tree / "hang.pid") >> hung;
  ASSERT_GT(hung, 0);
  ::kill(hung, SIGKILL);
  auto failed = wait_for_tune_job(jobs_file, real_id, {"failed"}, 20s);
  ASSERT_TRUE(failed) << node.output();
  EXPECT_EQ((*failed)["current_step"], 2);

  auto full = post_json_with_local_key(port, key, "/api/models/tune", R"({"model":"Qwen3.5-0.8B"})");
  ASSERT_TRUE(full);
  ASSERT_EQ(full->status, 200) << full->body;
  const uint64_t full_id = json::parse(full->body)["job_id"];
  auto done = wait_for_tune_job(jobs_file, full_id, {"done", "failed"}, 60s);
  ASSERT_TRUE(done) << node.output();
  ASSERT_EQ((*done)["status"], "done") << done->dump();
  EXPECT_EQ((*done)["current_step"], 5);

  std::vector<json> calls;
  {
    std::ifstream in(tree / "calls.jsonl");
    for (std::string line; std::getline(in, line);) calls.push_back(json::parse(line));
  }
  ASSERT_GE(calls.size(), 5u);
  for (const auto& call : calls) {
    const auto env = call["env"].get<std::vector<std::string>>();
    EXPECT_EQ(std::count(env.begin(), env.end(), "OPENAI_API_KEY"), 0) << call.dump();
    EXPECT_EQ(fs::canonical(call["cwd"].get<std::string>()), fs::canonical(tree));
  }
  EXPECT_EQ(calls.back()["script"], "eval_with_verifier.py");

  auto applied = post_json_with_local_key(port, key, "/api/models/tune/apply",
                                          R"({"job_id":)" + std::to_string(full_id) + R"(,"agent_id":"operator"})");
  ASSERT_TRUE(applied);
  ASSERT_EQ(applied->status, 200) << applied->body;
  const json answer = json::parse(applied->body);
  EXPECT_EQ(answer["ok"], true) << applied->body;
  EXPECT_EQ(answer["gguf_path"], "scripts/finetune/out/sivo-qwen3-5-0-8b-tool.Q4_K_M.gguf");
}

}  // namespace
}  // namespace sivo::e2e
