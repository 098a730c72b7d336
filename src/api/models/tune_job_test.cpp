// The tune pipeline on stand-in training scripts (Python, checking the arguments they are given and
// recording argv, folder and environment): the five steps in order, a failing step's last 40 lines,
// the dry run, a folder other users can change, a node that stops mid-step, and the apply route.
#include "api/models/tune_job.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/common/route_deps.h"
#include "api/family_deps.h"
#include "core/process.h"
#include "core/testing/source_paths.h"
#include "core/testing/temp_dir.h"
#include "core/time.h"
#include "db/settings_store.h"
#include "server/route_table.h"
#include "server/router.h"
#include "server/swarm_job_file.h"
#include "server/task_runner.h"
#include "server/testing/server_fixtures.h"

namespace sivo::api::models {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

// The stand-in for the five training scripts (one program that checks the flags its name expects).
const fs::path kTuneStandin = fs::path(SIVO_SOURCE_DIR) / "tests/tune_standin/trainer_standin.py";

std::vector<json> tune_read_lines(const fs::path& p) {
  std::vector<json> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(json::parse(line));
  return out;
}

// A tune folder with the stand-in scripts, a job table holding one queued tune job, and the job's
// task scope on a runtime of its own.
struct TuneFixture {
  sivo::testing::TempDir dir;
  fs::path root = dir.path() / "tree";
  server::Guarded<std::map<uint64_t, json>> jobs;
  std::shared_ptr<server::SwarmJobSaver> saver = std::make_shared<server::SwarmJobSaver>(dir.path() / "jobs.json");
  std::shared_ptr<TuneSlot> slot = std::make_shared<TuneSlot>();
  asio::io_context io;
  std::shared_ptr<server::TaskScope> scope =
      std::make_shared<server::TaskScope>("tune test", 1, SystemClock::instance(), asio::make_strand(io));

  TuneFixture() {
    fs::create_directories(root / "scripts/finetune");
    ::chmod(root.c_str(), 0755);
    for (const char* name : {"export_trajectories.py", "augment_tool_sft.py", "train_lora.py",
                             "merge_and_convert.py", "eval_with_verifier.py"})
      fs::copy_file(kTuneStandin, root / "scripts/finetune" / name);
    db::SwarmJob job;
    job.id = 7;
    job.pipeline = "tune_to_sivo";
    job.status = "queued";
    job.events.push_back({"tune", "queued", "{}", "1"});
    server::track_job_updates(jobs, nullptr, job);
  }

  TuneJobContext context() { return {.jobs = &jobs, .saver = saver, .tune_root = root, .slot = slot}; }

  db::SwarmJob run(bool dry_run = false, std::function<void()> during = {}) {
    const TuneJobInput input{.id = 7, .model = "Qwen3.5-0.8B", .base_hf_repo = "Qwen/Qwen3.5-0.8B", .dry_run = dry_run};
    if (!dry_run) {
      EXPECT_EQ(slot->claim(7), std::nullopt);  // as the route takes it for a real run
    }
    asio::co_spawn(scope_strand(), run_tune_job(context(), input, scope), asio::detached);
    std::thread side;
    if (during) side = std::thread(during);
    io.run();
    if (side.joinable()) side.join();
    return *db::swarm_job_from_json(jobs.snapshot().at(7));
  }
  asio::strand<asio::io_context::executor_type> scope_strand() { return asio::make_strand(io); }

  std::vector<json> calls() const { return tune_read_lines(root / "calls.jsonl"); }
};

json tune_event_data(const db::SwarmEvent& e) { return json::parse(e.data); }

TEST(TunePlan, SlugPathsCommandsAndTails) {
  const std::pair<const char*, const char*> slugs[] = {
      {"Qwen3.5-0.8B", "qwen3-5-0-8b"}, {"--- ...", "model"}, {"a  __  B", "a-b"}, {"", "model"},
      {"Ünïcode Name", "n-code-name"}};
  for (const auto& [model, slug] : slugs) EXPECT_EQ(tune_model_slug(model), slug) << model;
  EXPECT_EQ(tune_model_slug(std::string(100, 'x')).size(), 72u);
  EXPECT_EQ(tune_paths("qwen3-5-0-8b").gguf, "scripts/finetune/out/sivo-qwen3-5-0-8b-tool.Q4_K_M.gguf");

  EXPECT_EQ(tune_display_command({"py", "--api-KEY=x", "MY_TOKEN", "token", "key"}),
            "py [redacted] [redacted] token key");
  // The five default commands hold nothing to redact.
  for (const auto& step : tune_steps("/py", "Qwen/Qwen3.5-0.8B", tune_paths("s"), 6144))
    EXPECT_EQ(tune_display_command(step.argv).find("[redacted]"), std::string::npos) << step.label;

  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "line " + std::to_string(i) + "\r\n";
  const std::string tail = tail_lines(hundred);
  EXPECT_EQ(tail.substr(0, 8), "line 60\n");
  EXPECT_EQ(tail.substr(tail.size() - 7), "line 99");
  EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), 39);
  EXPECT_EQ(tail_lines("one\ntwo"), "one\ntwo");

  EXPECT_EQ(tune_root_of("/src/tree/app/desktop"), fs::path("/src/tree/"));
}

TEST(TunePlan, FoldersOthersCanChangeAreRefused) {
  sivo::testing::TempDir dir;
  const fs::path folder = dir.path() / "tree";
  fs::create_directories(folder);
  const std::pair<mode_t, bool> modes[] = {{0700, true}, {0755, true}, {0775, false}, {0757, false}, {0777, false}};
  for (const auto& [mode, fit] : modes) {
    ::chmod(folder.c_str(), mode);
    EXPECT_EQ(untrusted_tune_path(folder) == std::nullopt, fit) << std::oct << mode;
  }
  EXPECT_NE(untrusted_tune_path(dir.path() / "missing"), std::nullopt);
  EXPECT_EQ(untrusted_tune_path("/usr/bin/env"), std::nullopt) << "root's own programs are fit";
}

TEST(TuneJob, RunsTheFiveScriptsInOrderAndReportsTheResult) {
  TuneFixture f;
  // The tune folder's own interpreter wins over python3 on the search path.
  fs::create_directories(f.root / "scripts/finetune/.venv/bin");
  fs::create_symlink(*find_program("python3"), f.root / "scripts/finetune/.venv/bin/python");
  ASSERT_EQ(::setenv("OPENAI_API_KEY", "sk-tune-test", 1), 0);
  ASSERT_EQ(::setenv("CUDA_VISIBLE_DEVICES", "1", 1), 0);
  const db::SwarmJob job = f.run();
  ::unsetenv("OPENAI_API_KEY");
  ::unsetenv("CUDA_VISIBLE_DEVICES");

  EXPECT_EQ(job.status, "done");
  EXPECT_EQ(job.current_step, 5u);
  std::vector<std::string> types;
  for (const auto& e : job.events) types.push_back(e.event_type);
  EXPECT_EQ(types, (std::vector<std::string>{"queued", "start", "start", "done", "start", "done", "start", "done",
                                             "start", "done", "start", "done", "result"}));
  const std::string python = (f.root / "scripts/finetune/.venv/bin/python").string();
  EXPECT_EQ(tune_event_data(job.events[2])["summary"], "Tune step 1/5: export trajectories");
  EXPECT_EQ(tune_event_data(job.events[2])["command"],
            python + " scripts/finetune/export_trajectories.py --trace-dir .sivora/operator_traces "
                     "--success-policy done_clean");
  EXPECT_EQ(tune_event_data(job.events[3]), (json{{"summary", "Finished export trajectories."},
                                                  {"output_tail", "ok export_trajectories.py"}}));
  const json result = tune_event_data(job.events.back());
  EXPECT_EQ(result["gguf_path"], "scripts/finetune/out/sivo-qwen3-5-0-8b-tool.Q4_K_M.gguf");
  EXPECT_EQ(result["base"], 0.5);
  EXPECT_EQ(result["tuned"], nullptr);  // the report has no "tuned"
  EXPECT_EQ(result["apply_required"], true);

  const std::vector<json> calls = f.calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[2]["script"], "train_lora.py");
  EXPECT_EQ(calls[2]["argv"][1], "Qwen/Qwen3.5-0.8B");
  EXPECT_EQ(calls[2]["argv"].back(), "6144");
  EXPECT_EQ(calls[4]["argv"].back(), "6000");
  for (const auto& call : calls) {
    EXPECT_EQ(fs::path(call["cwd"].get<std::string>()), fs::canonical(f.root));
    const auto env = call["env"].get<std::vector<std::string>>();
    EXPECT_EQ(std::count(env.begin(), env.end(), "OPENAI_API_KEY"), 0) << "no provider key reaches a script";
    EXPECT_EQ(std::count(env.begin(), env.end(), "CUDA_VISIBLE_DEVICES"), 1);
  }
  // The slot is free again and the job table reached the file.
  EXPECT_EQ(f.slot->claim(8), std::nullopt);
  f.saver->flush();
  const json saved = json::parse(std::ifstream(f.saver->file()));
  EXPECT_EQ(saved[0]["status"], "done");
}

TEST(TuneJob, AFailingStepEndsTheJobWithItsLastFortyLines) {
  TuneFixture f;
  std::ofstream(f.root / "fail_train_lora.py") << "";
  const db::SwarmJob job = f.run();
  EXPECT_EQ(job.status, "failed");
  EXPECT_EQ(job.current_step, 2u);
  EXPECT_EQ(job.events.back().event_type, "error");
  const json data = tune_event_data(job.events.back());
  EXPECT_EQ(data["summary"], "Tune step failed: train QLoRA");
  const std::string error = data["error"];
  EXPECT_EQ(error.rfind("exit status 2: line 60\n", 0), 0u) << error;
  EXPECT_EQ(error.substr(error.size() - 7), "line 99");
  EXPECT_EQ(error.find("line 59\n"), std::string::npos);
  EXPECT_EQ(f.calls().size(), 3u) << "later steps do not run";
}

TEST(TuneJob, ADryRunMakesFourEventsAndRunsNothing) {
  TuneFixture f;
  const db::SwarmJob job = f.run(true);
  EXPECT_EQ(job.status, "done");
  EXPECT_EQ(job.current_step, 5u);
  ASSERT_EQ(job.events.size(), 4u);
  EXPECT_EQ(job.events[2].event_type, "output");
  EXPECT_EQ(tune_event_data(job.events[2])["steps"],
            json::array({"export", "augment", "train_lora", "merge_convert", "eval"}));
  EXPECT_EQ(tune_event_data(job.events[2])["min_free_vram_mb"], 6144);
  EXPECT_EQ(tune_event_data(job.events[3])["dry_run"], true);
  EXPECT_FALSE(fs::exists(f.root / "calls.jsonl"));
}

TEST(TuneJob, AFolderOthersCanChangeRunsNoScript) {
  TuneFixture f;
  ::chmod(f.root.c_str(), 0777);
  const db::SwarmJob job = f.run();
  EXPECT_EQ(job.status, "failed");
  EXPECT_EQ(job.current_step, 0u);
  EXPECT_NE(tune_event_data(job.events.back())["error"].get<std::string>().find("can be changed by other users"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(f.root / "calls.jsonl"));
}

TEST(TuneJob, AStoppingNodeKillsTheRunningScript) {
  TuneFixture f;
  std::ofstream(f.root / "hang_augment_tool_sft.py") << "";
  pid_t script = 0;
  const db::SwarmJob job = f.run(false, [&] {
    for (int i = 0; i < 500 && !fs::exists(f.root / "hang.pid"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream(f.root / "hang.pid") >> script;
    f.scope->cancel();
  });
  ASSERT_GT(script, 0);
  EXPECT_NE(::kill(script, 0), 0) << "the script was killed and reaped";
  EXPECT_EQ(job.status, "running");  // the job keeps its last report
  EXPECT_EQ(job.current_step, 1u);
  EXPECT_EQ(f.slot->claim(9), std::nullopt) << "the stopped job let go of the slot";
}

// The apply route over a real database, with jobs in the node's table.
TEST(TuneApply, RecordsTheGgufOfAFinishedJobAsThePendingModel) {
  server::testing::TempDir dir;
  auto state = server::testing::make_state(server::testing::open_db((dir.path() / "tune.db").string()));
  const json result = {{"gguf_path", "scripts/finetune/out/x.gguf"}, {"base", 1}};
  auto put = [&](int64_t id, std::string status, std::vector<db::SwarmEvent> events) {
    db::SwarmJob job;
    job.id = id;
    job.pipeline = "tune_to_sivo";
    job.status = std::move(status);
    job.events = std::move(events);
    server::track_job_updates(state->swarm_jobs, nullptr, job);
  };
  put(1, "done", {{"tune", "result", result.dump(), "1"}});
  put(2, "running", {});
  put(3, "done", {{"tune", "result", R"({"gguf_path":"old.gguf"})", "1"}, {"tune", "result", "not json", "2"}});
  put(4, "failed", {});

  ModelsDeps deps = models_deps(*state);
  auto shared = std::make_shared<const ModelsDeps>(std::move(deps));
  server::Router router;
  server::add_routes(router, {{.method = "POST",
                               .path = "/api/models/tune/apply",
                               .handler = common::with_deps(shared, post_tune_apply),
                               .access = server::RouteAccess::owner},
                              {.method = "POST",
                               .path = "/api/models/tune",
                               .handler = common::with_deps(shared, post_tune),
                               .access = server::RouteAccess::owner}});
  server::testing::TestServer server(std::move(router), state);
  http::Headers json_type;
  json_type.add("Content-Type", "application/json");

  const std::pair<const char*, json> refusals[] = {
      {R"({"job_id":"1"})", {{"ok", false}, {"error", "job_id is required"}}},
      {R"({"job_id":0})", {{"ok", false}, {"error", "job_id is required"}}},
      {R"({"job_id":-1})", {{"ok", false}, {"error", "job_id is required"}}},
      {R"({"job_id":99})", {{"ok", false}, {"error", "tune job not found"}}},
      {R"({"job_id":2})", {{"ok", false}, {"error", "tune job is not done yet"}, {"status", "running"}}},
      {R"({"job_id":4})", {{"ok", false}, {"error", "tune job is not done yet"}, {"status", "failed"}}},
      {R"({"job_id":3})", {{"ok", false}, {"error", "tune result has no GGUF path"}}},
  };
  for (const auto& [body, answer] : refusals) {
    const auto r = server.send("POST", "/api/models/tune/apply", json_type, body);
    EXPECT_EQ(r.status, 200) << body;
    EXPECT_EQ(json::parse(r.body), answer) << body;
  }

  for (const char* body : {R"({"job_id":1})", R"({"job_id":1,"agent_id":"sivo"})", R"({"job_id":1})"}) {
    const auto r = server.send("POST", "/api/models/tune/apply", json_type, body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body)["status"], "pending_owner_load");
  }
  const auto stored = db::read_setting_row(*state->database, 1, "pending_tuned_model_apply_operator");
  ASSERT_TRUE(stored);
  const json record = json::parse(*stored);
  EXPECT_EQ(record["job_id"], 1);
  EXPECT_EQ(record["gguf_path"], "scripts/finetune/out/x.gguf");
  EXPECT_EQ(record["result"], result);
  EXPECT_EQ(record["status"], "pending_owner_load");
  EXPECT_TRUE(db::read_setting_row(*state->database, 1, "pending_tuned_model_apply_sivo"));

  // Another account's token is no owner; a model without a safetensors base is refused before any
  // job is made.
  http::Headers stranger = json_type;
  stranger.add("x-sivo-local-key", "not-the-key");
  EXPECT_EQ(server.send("POST", "/api/models/tune/apply", stranger, R"({"job_id":1})").status, 401);
  EXPECT_EQ(server.send("POST", "/api/models/tune", stranger, R"({"dry_run":true})").status, 401);
  const auto mystery = server.send("POST", "/api/models/tune", json_type, R"({"model":"mystery-4b"})");
  EXPECT_EQ(mystery.status, 400);
  EXPECT_EQ(json::parse(mystery.body)["eligible"], false);
  EXPECT_EQ(state->swarm_jobs.read([](const auto& jobs) { return jobs.size(); }), 4u);
}

}  // namespace
}  // namespace sivo::api::models
