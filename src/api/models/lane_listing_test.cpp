// The lane listing: the engine facts read from a command line, the drift reasons from configured
// and actual GPU use, the operator lane's persisted reconcile record across its transitions, and
// a whole listing against stand-in lanes and Ollama servers on real sockets with a real database.
#include "api/models/lane_listing.h"
#include "api/models/local_model_list.h"

#include <gtest/gtest.h>

#include <atomic>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/testing/stub_http_server.h"
#include "core/testing/temp_dir.h"
#include "db/settings_store.h"
#include "db/stores/agents.h"
#include "db/testing/db_fixtures.h"
#include "lanes/lane_api_keys.h"
#include "lanes/port_holds.h"

namespace sivo::api::models {
namespace {

using nlohmann::json;
using sivo::testing::StubConnection;
using sivo::testing::StubHttpServer;
using sivo::testing::StubRequest;
using sivo::testing::TempDir;

TEST(LaneListingEngine, LaunchFactsFromArguments) {
  struct Case {
    std::vector<std::string> args;
    json expected;  // null: no engine object
  };
  const Case cases[] = {
      {{"/opt/llama-server", "-m", "m.gguf", "-ngl", "99", "-np", "4", "-c", "32768"},
       {{"binary", "llama-server"}, {"ctx_per_slot", 8192}, {"ctx_total", 32768}, {"gpu_layers", 99},
        {"label", "GPU"}, {"slots", 4}, {"using", "gpu"}}},
      // -np 0 counts as one slot.
      {{"/opt/llama-server", "-np", "0", "-c", "32768"},
       {{"binary", "llama-server"}, {"ctx_per_slot", 32768}, {"ctx_total", 32768}, {"gpu_layers", 0},
        {"label", "CPU"}, {"slots", 1}, {"using", "cpu"}}},
      // -ngl without a value; long spellings; only the first occurrence counts.
      {{"llama-server", "--parallel", "2", "--ctx-size", "8192", "--parallel", "8", "-ngl"},
       {{"binary", "llama-server"}, {"ctx_per_slot", 4096}, {"ctx_total", 8192}, {"gpu_layers", 0},
        {"label", "CPU"}, {"slots", 2}, {"using", "cpu"}}},
      {{"/x/llama-server-vulkan", "--n-gpu-layers", "99"},
       {{"binary", "llama-server-vulkan"}, {"ctx_per_slot", 0}, {"ctx_total", 0}, {"gpu_layers", 99},
        {"label", "GPU (Vulkan)"}, {"slots", 1}, {"using", "gpu"}}},
      // The equals-sign form is not read.
      {{"llama-server", "--ctx-size=4096", "-np", "x"},
       {{"binary", "llama-server"}, {"ctx_per_slot", 0}, {"ctx_total", 0}, {"gpu_layers", 0},
        {"label", "CPU"}, {"slots", 1}, {"using", "cpu"}}},
      {{}, nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(lane_engine_object(c.args), c.expected) << c.expected.dump();
}

TEST(LaneListingDrift, ReasonsFromConfiguredAndActualUse) {
  const auto apps = parse_compute_apps_csv(
      "4242, GPU-aaa, 5000\n4242, GPU-bbb, 3000\n77, GPU-aaa, 100\nbad line\n4243, GPU-bbb, [N/A]\n");
  const auto uuids = parse_gpu_uuid_csv("0, GPU-aaa\n1, GPU-bbb\n");
  ASSERT_EQ(apps.size(), 4u);
  EXPECT_EQ(apps[3].used_mb, 0u);
  ASSERT_EQ(uuids.size(), 2u);

  struct Case {
    const char* configured_model;
    std::optional<std::string> loaded;
    const char* configured_gpu;
    uint32_t pid;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      // Spans both GPUs as configured; the loaded file is the configured model.
      {"tiny.gguf", "tiny.gguf", "all", 4242, std::nullopt},
      {"llama-server/Tiny.GGUF", "/models/tiny.gguf", "all", 4242, std::nullopt},
      {"tiny.gguf", "big.gguf", "all", 4242, "configured model tiny.gguf, loaded big.gguf"},
      {"tiny.gguf", "tiny.gguf", "all", 77, "configured combined, actual single GPU"},
      {"tiny.gguf", "tiny.gguf", "1", 77, "configured GPU 1, actual GPU(s) G0"},
      {"tiny.gguf", "tiny.gguf", "0,1", 4242, std::nullopt},
      {"a.gguf", "b.gguf", "1", 4242, "configured model a.gguf, loaded b.gguf; configured GPU 1, actual GPU(s) G0+G1"},
      // A process holding no GPU memory (a CPU lane) does not drift from "all".
      {"tiny.gguf", "tiny.gguf", "all", 9, std::nullopt},
      {"tiny.gguf", std::nullopt, "all", 9, std::nullopt},
  };
  for (const auto& c : cases) {
    LaneRuntimeRecord r{.configured_model = c.configured_model, .configured_gpu = c.configured_gpu};
    r.loaded_model = c.loaded;
    r.pid = c.pid;
    fill_lane_gpu_use(r, apps, uuids);
    set_lane_drift(r, GpuFacts{});  // no GPU count known: "all" expects no particular GPU
    EXPECT_EQ(r.drift_reason, c.reason) << c.configured_model << " " << c.configured_gpu << " " << c.pid;
    EXPECT_EQ(r.drift, c.reason.has_value());
  }
  LaneRuntimeRecord both{.configured_gpu = "all"};
  both.pid = 4242;
  fill_lane_gpu_use(both, apps, uuids);
  EXPECT_EQ(both.actual_gpus, (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(both.actual_gpu_uuids, (std::vector<std::string>{"GPU-aaa", "GPU-bbb"}));
  EXPECT_EQ(both.actual_vram_mb, 8000u);
  EXPECT_TRUE(both.actually_combined);
  EXPECT_TRUE(gpu_selection_is_multi(" Multi ", 0));
  EXPECT_TRUE(gpu_selection_is_multi("0+2", 0));
  EXPECT_FALSE(gpu_selection_is_multi("gpu:1", 4));
}

// A process that holds memory on one GPU twice counts that GPU once, keeps both rows as pairs
// (ordered by GPU index, rows of one GPU in their order) and sums them.
TEST(LaneListingDrift, EveryRowOfTheProcessIsAPairOfItsGpu) {
  const auto apps = parse_compute_apps_csv("7, GPU-bbb, 300\n7, GPU-aaa, 100\n7, GPU-bbb, 200\n8, GPU-aaa, 50\n");
  const auto uuids = parse_gpu_uuid_csv("0, GPU-aaa\n1, GPU-bbb\n");
  LaneRuntimeRecord r{.configured_gpu = "all"};
  r.pid = 7;
  fill_lane_gpu_use(r, apps, uuids);
  EXPECT_EQ(r.actual_gpus, (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(r.per_gpu_vram_mb, (std::vector<std::pair<uint32_t, uint64_t>>{{0, 100}, {1, 300}, {1, 200}}));
  EXPECT_EQ(r.actual_vram_mb, 600u);
}

TEST(LaneListingDrift, SelectionTexts) {
  struct Case {
    const char* text;
    uint32_t gpu_count;
    std::vector<uint32_t> indices;
    bool multi;
  };
  const Case cases[] = {
      {" GPU:1 + cuda:2 ,x", 4, {1, 2}, true},
      {"Combined", 3, {0, 1, 2}, true},
      {"7", 2, {7}, false},  // an index past the count is kept
      {"all", 0, {}, true},
      {"all", 1, {0}, true},
      {"", 2, {0, 1}, true},
      {"0", 4, {0}, false},
      {"0,1", 4, {0, 1}, true},
      {"gpu:0+gpu:1", 2, {0, 1}, true},
      {"cuda:1", 2, {1}, false},
      {"gpux", 2, {}, false},
      {"gpugpu1+cudacuda::3", 4, {1, 3}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_gpu_selection(c.text, c.gpu_count), c.indices) << "'" << c.text << "' of " << c.gpu_count;
    EXPECT_EQ(gpu_selection_is_multi(c.text, c.gpu_count), c.multi) << "'" << c.text << "' of " << c.gpu_count;
  }
}

// The automatic choice narrows an all-GPU lane to the cards that can share a split model, and the
// drift compares the lane's real GPUs with that choice (unless forced to every card).
TEST(LaneListingDrift, AutomaticMultiGpuChoice) {
  const auto rows = parse_pcie_gpu_rows(
      "0, NVIDIA GeForce RTX 4090, 24576, 4, 16\n1, NVIDIA GeForce RTX 4090, 8192, 3, 8\n"
      "2, Tesla T4, 16384, 3, 16\n3, NVIDIA A100, 40960, 1, 16\nx, bad, 1, 1, 1\n4, short, 1\n"
      "5, NVIDIA GeForce RTX 4090, [N/A], 4, 16\n");
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[4].memory_total_mb, 0u);

  // A small card beside a large one is dropped, and the line names it.
  GpuChoice c = auto_multi_gpu_choice({0, 1}, rows);
  EXPECT_EQ(c.selected, (std::vector<uint32_t>{0}));
  ASSERT_TRUE(c.note);
  EXPECT_EQ(*c.note,
            "[GPU] auto multi-GPU selection kept [0] and skipped gpu1 NVIDIA GeForce RTX 4090 (8192MB, pcie gen3 x8) "
            "\u2014 mismatched cards throttle a split tensor lane. Name the GPUs explicitly (e.g. \"1,2\") to force "
            "them.");
  // A slower class is dropped too (45 x 100 below 100 x 60); a first-generation link always is.
  c = auto_multi_gpu_choice({0, 2, 3}, rows);
  EXPECT_EQ(c.selected, (std::vector<uint32_t>{0}));
  ASSERT_TRUE(c.note);
  EXPECT_NE(c.note->find("skipped gpu2 Tesla T4 (16384MB, pcie gen3 x16); gpu3 NVIDIA A100 (40960MB, pcie gen1 x16)"),
            std::string::npos)
      << *c.note;
  // Every card failing: the one of the highest weight (memory x class x gen x width).
  c = auto_multi_gpu_choice({1, 3}, rows);
  EXPECT_EQ(c.selected, (std::vector<uint32_t>{3}));  // 40960 x 120 x 1 x 16 above 8192 x 100 x 3 x 8
  EXPECT_FALSE(c.note);
  // Matching cards all pass; fewer than two known candidates change nothing.
  EXPECT_EQ(auto_multi_gpu_choice({0, 5}, {rows[0], {5, "NVIDIA GeForce RTX 4090", 24576, 4, 16}}).selected,
            (std::vector<uint32_t>{0, 5}));
  EXPECT_EQ(auto_multi_gpu_choice({1, 0, 9}, {rows[0]}).selected, (std::vector<uint32_t>{0, 1, 9}));

  const auto apps = parse_compute_apps_csv("4242, GPU-aaa, 5000\n4242, GPU-bbb, 3000\n77, GPU-aaa, 100\n");
  const auto uuids = parse_gpu_uuid_csv("0, GPU-aaa\n1, GPU-bbb\n");
  const GpuFacts two{.gpu_count = 2, .pcie = {rows[0], rows[1]}};
  struct Case {
    const char* gpu;
    uint32_t pid;
    GpuFacts facts;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {"all", 4242, two, "configured GPU all, actual GPU(s) G0+G1"},  // the choice kept only GPU 0
      {"all", 77, two, std::nullopt},
      {"all", 4242, GpuFacts{.gpu_count = 2, .pcie = two.pcie, .force_all = true}, std::nullopt},
      {"all", 77, GpuFacts{.gpu_count = 2, .pcie = two.pcie, .force_all = true}, "configured GPU all, actual GPU(s) G0"},
      {"0,1", 4242, two, std::nullopt},  // named GPUs are never narrowed
      {"1,0", 4242, two, std::nullopt},
      {"0", 4242, two, "configured GPU 0, actual GPU(s) G0+G1"},
      {"all", 4242, GpuFacts{.gpu_count = 2}, std::nullopt},  // no link facts: every GPU
  };
  for (const auto& k : cases) {
    LaneRuntimeRecord r{.configured_model = "m.gguf", .configured_gpu = k.gpu};
    r.pid = k.pid;
    fill_lane_gpu_use(r, apps, uuids);
    set_lane_drift(r, k.facts);
    EXPECT_EQ(r.drift_reason, k.reason) << k.gpu << " " << k.pid << " forced " << k.facts.force_all;
    EXPECT_EQ(r.configured_combined, gpu_selection_is_multi(k.gpu, 2));
  }
}

TEST(LaneListingHealing, WatcherChecksNameTheLanesBeingHealed) {
  const json health = json::parse(R"({"checks":{"self_healing":{
      "llama08b-chat":{"tier":"DEGRADED"},
      "llama9b-operator":{"tier":"HEALTHY","wedged":true},
      "llama08b-other":{"tier":"HEALTHY"},
      "other":{"tier":"DOWN"},
      "llama9b-x":{"tier":"DISABLED"}}}})");
  EXPECT_EQ(self_healing_ports_of(health), (std::set<uint16_t>{18080, 18081}));
  EXPECT_TRUE(self_healing_ports_of(json::parse(R"({"checks":{"self_healing":{"llama9b":{"tier":""}}}})")).empty());
  EXPECT_TRUE(self_healing_ports_of(json::parse(R"({"checks":[]})")).empty());
  EXPECT_TRUE(self_healing_ports_of(json::parse(R"([1])")).empty());

  // Over a real socket: the answer is read; a watcher that is not there gives none.
  StubHttpServer watcher([](const StubRequest& req, StubConnection& conn) {
    EXPECT_EQ(req.header("authorization"), "") << "no lane key goes to the watcher";
    if (req.target != "/health") conn.send_response(404, "text/plain", "no");
    else conn.send_response(200, "application/json", R"({"checks":{"self_healing":{"llama9b":{"wedged":true}}}})");
  });
  HttpClient http;
  EXPECT_EQ(self_healing_lane_ports(http, watcher.port()), (std::set<uint16_t>{18081}));
  EXPECT_TRUE(self_healing_lane_ports(http, 0).empty());
  // A watcher that reports trouble with an error status still names its recovering lanes.
  StubHttpServer troubled([](const StubRequest&, StubConnection& conn) {
    conn.send_response(503, "application/json", R"({"checks":{"self_healing":{"llama08b":{"tier":"DEGRADED"}}}})");
  });
  EXPECT_EQ(self_healing_lane_ports(http, troubled.port()), (std::set<uint16_t>{18080}));
}

TEST(LaneListingReconcile, KeysAndStoredText) {
  EXPECT_EQ(lane_reconcile_key("operator", 18081), "gpu_lane_reconcile_operator_18081");
  EXPECT_EQ(lane_reconcile_key("Operator", 18081), "gpu_lane_reconcile_operator_18081");
  EXPECT_EQ(lane_reconcile_key("operator-2", 7), "gpu_lane_reconcile_operator_2_7");
  EXPECT_EQ(lane_reconcile_key("op\xC3\xA9r", 7), "gpu_lane_reconcile_op_r_7");

  const LaneReconcileState s{"operator|18081|m|all", 2, "reconciling", "r", 1700000000};
  const std::string text = lane_reconcile_state_text(s);
  EXPECT_EQ(text,
            R"({"signature":"operator|18081|m|all","attempts":2,"status":"reconciling","reason":"r","last_attempt_at":1700000000})");
  EXPECT_EQ(parse_lane_reconcile_state(text), s);
  EXPECT_FALSE(parse_lane_reconcile_state(R"({"signature":"x","attempts":1,"status":"matched","reason":"r"})"));
  EXPECT_FALSE(parse_lane_reconcile_state(R"({"signature":"x","attempts":-1,"status":"m","reason":"r","last_attempt_at":1})"));
  EXPECT_FALSE(parse_lane_reconcile_state("not json"));
}

TEST(LaneListingReconcile, Transitions) {
  LaneRuntimeRecord drifting{.role = "operator", .configured_model = "m", .configured_gpu = "all", .port = 18081};
  drifting.drift_reason = "configured model m, loaded n";
  drifting.drift = true;
  LaneRuntimeRecord matched = drifting;
  matched.drift_reason.reset();
  matched.drift = false;
  const std::string sig = "operator|18081|m|all";
  const int64_t now = 1'700'000'000;
  const auto reconciling_at = [&](int64_t at) {
    return LaneReconcileState{sig, 3, "reconciling", "restarting", static_cast<uint64_t>(at)};
  };
  struct Case {
    const char* name;
    std::optional<LaneReconcileState> stored;
    const LaneRuntimeRecord* record;
    std::optional<LaneReconcileState> expected;
  };
  const Case cases[] = {
      {"fresh drift", std::nullopt, &drifting,
       LaneReconcileState{sig, 1, "backed_off",
                          "drift detected but no owned llama-server process was restarted: configured model m, loaded n",
                          static_cast<uint64_t>(now)}},
      {"reconciling 120 s ago stays", reconciling_at(now - 120), &drifting, reconciling_at(now - 120)},
      {"reconciling 121 s ago backs off", reconciling_at(now - 121), &drifting,
       LaneReconcileState{sig, 3, "backed_off",
                          "still drifting after one reconcile restart attempt: configured model m, loaded n",
                          static_cast<uint64_t>(now - 121)}},
      {"future attempt counts as 0 s", reconciling_at(now + 500), &drifting, reconciling_at(now + 500)},
      {"another signature starts over", LaneReconcileState{"operator|18081|m|0", 5, "backed_off", "x", 1}, &drifting,
       LaneReconcileState{sig, 1, "backed_off",
                          "drift detected but no owned llama-server process was restarted: configured model m, loaded n",
                          static_cast<uint64_t>(now)}},
      {"drift cleared", reconciling_at(now - 10), &matched,
       LaneReconcileState{sig, 3, "matched", "runtime matches configured model/GPU", static_cast<uint64_t>(now - 10)}},
      {"no drift, no state", std::nullopt, &matched, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(reconcile_lane_state(c.stored, *c.record, now), c.expected) << c.name;

  LaneRuntimeRecord no_reason = drifting;
  no_reason.drift_reason.reset();
  EXPECT_EQ(reconcile_lane_state(std::nullopt, no_reason, now)->reason,
            "drift detected but no owned llama-server process was restarted: runtime differs from configured model/GPU");
}

// A stand-in llama-server lane that answers /health and /props with the given model file.
StubHttpServer listing_lane_standin(const std::string& model_file) {
  return StubHttpServer([model_file](const StubRequest& req, StubConnection& c) {
    if (req.target == "/health") c.send_response(200, "application/json", R"({"status":"ok"})");
    else if (req.target == "/props")
      c.send_response(200, "application/json", json{{"model_path", "/models/" + model_file}}.dump());
    else c.send_response(404, "text/plain", "no");
  });
}

// A stand-in Ollama server listing `names`, with `loaded` in its /api/ps.
StubHttpServer listing_ollama_standin(std::vector<std::string> names, std::vector<std::string> loaded) {
  return StubHttpServer([names, loaded](const StubRequest& req, StubConnection& c) {
    json models = json::array();
    if (req.target == "/api/tags") {
      for (const auto& n : names) models.push_back({{"name", n}, {"size", 1}});
      c.send_response(200, "application/json", json{{"models", models}}.dump());
    } else if (req.target == "/api/ps") {
      for (const auto& n : loaded) models.push_back({{"name", n}, {"context_length", 4096}});
      c.send_response(200, "application/json", json{{"models", models}}.dump());
    } else {
      c.send_response(404, "text/plain", "no");
    }
  });
}

// Ports and settings of a node whose main and operator lanes run on stand-ins.
struct LaneListingFixture {
  TempDir dir;
  std::shared_ptr<db::Database> db = db::testing::open_or_die(dir.file("sivora.db"));
  HttpClient http;
  lanes::LaneApiKeys keys;
  lanes::PortHolds holds;

  LaneListingInputs inputs(uint16_t main, uint16_t op, std::vector<uint16_t> ollama, int64_t now) {
    LaneListingInputs in;
    in.database = db.get();
    in.http = &http;
    in.keys = &keys;
    in.holds = &holds;
    in.main_port = main;
    in.operator_port = op;
    in.ollama_ports = std::move(ollama);
    in.proc = dir.path() / "no-proc";  // no process table: pids and engines stay unknown
    in.proc_gpus = dir.path() / "no-gpus";
    in.now = now;
    return in;
  }
  void set(const std::string& key, const std::string& value) {
    ASSERT_TRUE(db::upsert_setting(*db, nullptr, 1, key, value));
  }
  std::optional<std::string> get(const std::string& key) { return db::read_setting_row(*db, 1, key); }
};

// A stand-in llama-server lane that answers as `listing_lane_standin` does and counts the Ollama
// listings it is asked for.
StubHttpServer counting_lane_standin(const std::string& model_file, std::atomic<int>& tags_asked) {
  return StubHttpServer([model_file, &tags_asked](const StubRequest& req, StubConnection& c) {
    if (req.target == "/health") c.send_response(200, "application/json", R"({"status":"ok"})");
    else if (req.target == "/props")
      c.send_response(200, "application/json", json{{"model_path", "/models/" + model_file}}.dump());
    else {
      if (req.target == "/api/tags") ++tags_asked;
      c.send_response(404, "text/plain", "no");
    }
  });
}

TEST(LaneListingRoute, OperatorDriftIsRecordedAndOllamaRolesShown) {
  LaneListingFixture f;
  std::atomic<int> main_tags_asked{0};
  auto main_lane = counting_lane_standin("tiny.gguf", main_tags_asked);
  auto operator_lane = listing_lane_standin("other.gguf");
  auto ollama_a = listing_ollama_standin({}, {});
  auto ollama_b = listing_ollama_standin({"qwen3:8b", "llama3:latest"}, {"qwen3:8b"});
  StubHttpServer silent([](const StubRequest&, StubConnection& c) { c.send_response(500, "text/plain", "x"); });
  f.set("active_model", "tiny.gguf");
  f.set("operator_model", "tiny.gguf");
  f.set("operator_last_requested_model", "qwen3:8b");
  const int64_t now = 1'700'000'000;

  // The main lane's port is one of the configured Ollama ports too: with no Ollama model to find,
  // it is never asked for a listing.
  auto in = f.inputs(main_lane.port(), operator_lane.port(),
                     {main_lane.port(), silent.port(), ollama_a.port(), ollama_b.port()}, now);
  in.added_lanes = {{.id = "lane-x", .port = main_lane.port(), .model = "dup.gguf"},
                    {.id = "lane-y", .port = 1, .gpu_idx = 2, .model = "y.gguf"}};
  const json answer = gpu_lane_listing(in);
  EXPECT_EQ(main_tags_asked.load(), 0);
  const json& lanes = answer["lanes"];
  ASSERT_EQ(lanes.size(), 3u + 1u + 2u) << answer.dump(1);

  const json& main = lanes[0];
  EXPECT_EQ(main["id"], "llama-" + std::to_string(main_lane.port()));
  EXPECT_EQ(main["role"], "chat");
  EXPECT_EQ(main["status"], "running");
  EXPECT_EQ(main["adopted"], true);
  EXPECT_EQ(main["model"], "tiny.gguf");
  EXPECT_EQ(main["model_path"], "/models/tiny.gguf");
  EXPECT_EQ(main["drift"], false);
  EXPECT_EQ(main["requested_model"], nullptr);
  EXPECT_EQ(main["reconcile_status"], nullptr);
  EXPECT_EQ(main["engine"], nullptr);
  EXPECT_EQ(main.size(), 30u);

  const json& op = lanes[1];
  EXPECT_EQ(op["role"], "operator");
  EXPECT_EQ(op["drift"], true);
  EXPECT_EQ(op["drift_reason"], "configured model tiny.gguf, loaded other.gguf");
  EXPECT_EQ(op["reconcile_status"], "backed_off");
  EXPECT_EQ(op["reconcile_attempts"], 1);
  EXPECT_EQ(op["requested_model"], "qwen3:8b");
  EXPECT_EQ(op["local_model"], nullptr);
  const std::string key = "gpu_lane_reconcile_operator_" + std::to_string(operator_lane.port());
  const auto stored = parse_lane_reconcile_state(f.get(key).value_or(""));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->last_attempt_at, static_cast<uint64_t>(now));
  EXPECT_EQ(stored->signature, "operator|" + std::to_string(operator_lane.port()) + "|tiny.gguf|all");

  // The lane added on the main port is hidden; the other is listed, stopped, with its GPU.
  const json& added = lanes[2];
  EXPECT_EQ(added["id"], "lane-y");
  EXPECT_EQ(added["configured_gpu"], "2");
  EXPECT_EQ(added["status"], "stopped");
  EXPECT_EQ(added["configured_combined"], false);

  EXPECT_EQ(lanes[3], (json{{"gpu_idx", nullptr}, {"id", "ollama-" + std::to_string(ollama_a.port())},
                            {"model", "ollama"}, {"port", ollama_a.port()}, {"status", "running"},
                            {"type", "ollama"}}));
  const std::string b = std::to_string(ollama_b.port());
  EXPECT_EQ(lanes[4]["id"], "ollama-" + b + "-qwen3_8b");
  EXPECT_EQ(lanes[4]["loaded"], true);
  EXPECT_EQ(lanes[4]["role"], "installed");
  EXPECT_EQ(lanes[5]["id"], "ollama-" + b + "-llama3_latest");
  EXPECT_EQ(lanes[5]["loaded"], false);

  // The operator's model becomes the Ollama tag: that entry plays the operator role, the record's
  // configuration changes and so does its reconcile signature.
  f.set("operator_model", "qwen3:8b");
  in.now = now + 5;
  const json second = gpu_lane_listing(in);
  EXPECT_EQ(main_tags_asked.load(), 1) << "an Ollama model is looked for on every configured port";
  EXPECT_EQ(second["lanes"][4]["role"], "operator");
  EXPECT_EQ(second["lanes"][4]["effective"], true);
  EXPECT_EQ(second["lanes"][5]["effective"], false);
  EXPECT_EQ(second["lanes"][1]["reconcile_attempts"], 1);
  EXPECT_EQ(parse_lane_reconcile_state(f.get(key).value_or(""))->last_attempt_at, static_cast<uint64_t>(now + 5));

  // Both models on that server: "chat+operator".
  f.set("active_model", "ollama/qwen3:8b");
  EXPECT_EQ(gpu_lane_listing(in)["lanes"][4]["role"], "chat+operator");
}

// The chat and operator lanes take their GPU selection from the agents "sivo" and "operator"; a lane
// the health watcher is healing reads "recovering" whether or not it answers.
TEST(LaneListingRoute, AgentGpusAndHealingLanesReachTheListing) {
  LaneListingFixture f;
  auto main_lane = listing_lane_standin("tiny.gguf");
  f.set("active_model", "tiny.gguf");
  db::Agent sivo{.id = "sivo", .gpu = "  "};
  db::Agent op{.id = "operator", .gpu = "gpu:1+gpu:0"};
  f.set("agents", db::agents_to_json({sivo, op}).value());
  auto in = f.inputs(main_lane.port(), 1, {}, 1'700'000'000);
  in.self_healing_ports = {1};
  const json lanes = gpu_lane_listing(in)["lanes"];
  ASSERT_EQ(lanes.size(), 2u) << lanes.dump(1);
  EXPECT_EQ(lanes[0]["configured_gpu"], "all");  // a blank selection is every GPU
  EXPECT_EQ(lanes[0]["status"], "running");
  EXPECT_EQ(lanes[1]["configured_gpu"], "gpu:1+gpu:0");
  EXPECT_EQ(lanes[1]["configured_combined"], true);
  EXPECT_EQ(lanes[1]["status"], "recovering");
  in.self_healing_ports = {main_lane.port()};
  EXPECT_EQ(gpu_lane_listing(in)["lanes"][0]["status"], "recovering");
}

TEST(LaneListingRoute, SharedOperatorPortKeepsNoReconcileRecord) {
  LaneListingFixture f;
  auto main_lane = listing_lane_standin("other.gguf");
  f.set("active_model", "tiny.gguf");
  f.set("operator_last_requested_model", "x");
  auto in = f.inputs(main_lane.port(), main_lane.port(), {}, 1'700'000'000);
  const json answer = gpu_lane_listing(in);
  ASSERT_EQ(answer["lanes"].size(), 1u);
  EXPECT_EQ(answer["lanes"][0]["drift"], true);
  EXPECT_EQ(answer["lanes"][0]["reconcile_status"], nullptr);
  EXPECT_EQ(answer["lanes"][0]["requested_model"], nullptr);
  EXPECT_TRUE(db::query_settings_like(*f.db, nullptr, "gpu_lane_reconcile_").empty());
}


// A stand-in llama-server lane answering /v1/models with `status` and `body`.
StubHttpServer model_list_lane_standin(int status, std::string body) {
  return StubHttpServer([status, body](const StubRequest& req, StubConnection& c) {
    if (req.target == "/v1/models") c.send_response(status, "application/json", body);
    else c.send_response(404, "text/plain", "no");
  });
}

TEST(LocalModelList, RuntimesAndTheOfflineEntry) {
  HttpClient http;
  lanes::LaneApiKeys keys;
  auto ollama_a = listing_ollama_standin({"qwen3:8b"}, {});
  auto ollama_b = listing_ollama_standin({"qwen3:8b", "phi4:latest"}, {});
  auto main_lane = model_list_lane_standin(
      200, R"({"data":[{"id":"tiny.gguf","object":"model"},{"id":"cap.gguf","capabilities":["x"]},{"id":7}]})");
  auto loading = model_list_lane_standin(503, R"({"error":"loading"})");
  LocalModelListInputs in{.http = &http,
                          .keys = &keys,
                          .ollama_ports = {ollama_a.port(), ollama_b.port()},
                          .main_port = main_lane.port(),
                          .operator_port = loading.port(),
                          .operator_port_in_use = main_lane.port(),
                          .active_model = "tiny.gguf"};
  const json list = collect_local_model_list(in);
  ASSERT_EQ(list["count"], 4) << list.dump();
  const json& m = list["models"];
  EXPECT_EQ(m[0]["name"], "qwen3:8b");
  EXPECT_EQ(m[0]["port"], ollama_a.port());
  EXPECT_EQ(m[0]["size"], 1);
  EXPECT_EQ(m[1]["name"], "phi4:latest");
  EXPECT_EQ(m[2], (json{{"backend", "llama-server"}, {"capabilities", {"completion"}}, {"id", "tiny.gguf"},
                        {"model", "tiny.gguf"}, {"name", "tiny.gguf"}, {"object", "model"},
                        {"port", main_lane.port()}, {"type", "model"}}));
  EXPECT_EQ(m[3]["capabilities"], json::array({"x"}));

  const json openai = openai_model_list(list);
  EXPECT_EQ(openai["object"], "list");
  ASSERT_EQ(openai["data"].size(), 4u);
  EXPECT_EQ(openai["data"][2], (json{{"created", 0}, {"id", "tiny.gguf"}, {"object", "model"}, {"owned_by", "local"}}));

  // Nothing answers: only the configured model, offline.
  LocalModelListInputs none{.http = &http,
                            .keys = &keys,
                            .main_port = loading.port(),
                            .operator_port = loading.port(),
                            .operator_port_in_use = loading.port(),
                            .active_model = "model.gguf"};
  const json offline = collect_local_model_list(none);
  ASSERT_EQ(offline["count"], 1);
  EXPECT_EQ(offline["models"][0]["status"], "configured_offline");
  EXPECT_EQ(offline["models"][0]["port"], loading.port());
  EXPECT_EQ(offline["models"][0]["reason"],
            "Configured chat model is installed, but the llama-server runtime is not responding.");
  EXPECT_EQ(openai_model_list(offline)["data"][0]["id"], "model.gguf");
  EXPECT_EQ(openai_model_list(json{{"models", {{{"name", 3}}}}})["data"][0]["id"], "unknown");
  none.active_model = "  ";
  EXPECT_EQ(collect_local_model_list(none)["count"], 0);
}

}  // namespace
}  // namespace sivo::api::models
