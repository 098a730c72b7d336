// The lane-facing model routes against a stand-in lane on a real socket: the context window
// decision on its table of models and modes, GET /api/models/active with the lane up and down,
// the loaded-model cache, the model switch's answers, and the lane probes leaving the io thread
// free while a lane stalls.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "api/family_deps.h"
#include "api/models/active_model_route.h"
#include "api/models/installed_models.h"
#include "api/models/lane_status.h"
#include "api/models/model_switch.h"
#include "chat/context/context_settings.h"
#include "chat/turn/turn_window.h"
#include "context/context_mode.h"
#include "context/context_plan.h"
#include "core/testing/run_awaitable.h"
#include "core/testing/stub_http_server.h"
#include "core/testing/temp_dir.h"
#include "db/database.h"
#include "db/settings_store.h"
#include "http/blocking_pool.h"
#include "lanes/lane_runtime_state.h"
#include "lanes/lane_supervisor.h"
#include "lanes/testing/lane_test_ports.h"
#include "server/auth/local_key.h"
#include "server/app_state.h"

namespace sivo::api::models {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;

using sivo::testing::run_awaitable;

TEST(ContextWindowDecision, SmallReadings) {
  EXPECT_EQ(context::normalize_context_mode(" Manual "), "manual");
  EXPECT_EQ(context::normalize_context_mode("adaptive"), "auto");
  EXPECT_EQ(context::normalize_context_mode(""), "auto");

  const auto s = sivo::chat::chat_context_settings_from(std::string("  "), std::string(" 4096 "));
  EXPECT_EQ(s.mode, "adaptive");  // blank reads as unset
  EXPECT_EQ(s.window_override, 4096u);
  EXPECT_EQ(sivo::chat::chat_context_settings_from(std::string(" max"), std::string("2047")).window_override,
            std::nullopt);
  EXPECT_EQ(sivo::chat::chat_context_settings_from(std::string(" max"), std::nullopt).mode,
            " max");  // kept as stored
  EXPECT_EQ(sivo::chat::chat_context_settings_from(std::nullopt, std::string("8k")).window_override,
            std::nullopt);

  struct Props {
    const char* body;
    std::optional<uint32_t> n_ctx;
  };
  const Props props[] = {
      {R"({"default_generation_settings":{"n_ctx":4096},"n_ctx":99})", 4096},
      {R"({"default_generation_settings":{"n_ctx":0},"n_ctx":8192})", std::nullopt},  // no fall-through
      {R"({"default_generation_settings":{},"n_ctx":8192})", 8192},
      {R"({"n_ctx":-1})", std::nullopt},
      {R"({"n_ctx":99999999999})", 4294967295u},
      {R"([])", std::nullopt},
  };
  for (const auto& p : props) EXPECT_EQ(lanes::props_n_ctx(json::parse(p.body)), p.n_ctx) << p.body;

  using Gpu = context::GpuMemory;
  EXPECT_EQ(context::usable_vram_mb({}), 8192u);
  EXPECT_EQ(context::usable_vram_mb({Gpu{.vram_total_mb = 0, .vram_free_mb = 0}}), 8192u);
  EXPECT_EQ(context::usable_vram_mb({Gpu{.vram_total_mb = 24000, .vram_free_mb = 20000}}), 20000u);
  // Two cards: the sum exceeds the largest by 4096 or more, so 1024 is held back.
  EXPECT_EQ(context::usable_vram_mb({Gpu{.vram_total_mb = 24000, .vram_free_mb = 20000},
                                     Gpu{.vram_total_mb = 12000, .vram_free_mb = 8000}}),
            26976u);
  EXPECT_EQ(context::usable_vram_mb({Gpu{.vram_total_mb = 24000, .vram_free_mb = 20000},
                                     Gpu{.vram_total_mb = 4096, .vram_free_mb = 4095}}),
            24095u);
  EXPECT_EQ(context::usable_vram_mb({Gpu{.vram_total_mb = 24000, .vram_free_mb = 20000},
                                     Gpu{.vram_total_mb = 4096, .vram_free_mb = 4096}}),
            24096u - 1024u);
}

// A stand-in llama-server: /health, /slots, /props and /v1/models answered from the fields below;
// /health stalls until released while `stall_health` is set.
struct FakeLane {
  std::atomic<bool> stall_health{false};
  std::string props = R"({"model_path":"/models/other.gguf","default_generation_settings":{"n_ctx":4096}})";
  std::string slots = R"([{"id":0,"n_ctx":4096},{"id":1,"n_ctx":4096}])";
  std::string models = R"({"data":[{"id":"listed.gguf"}]})";
  testing::StubHttpServer server{[this](const testing::StubRequest& r, testing::StubConnection& c) {
    if (r.target == "/health") {
      if (stall_health) c.wait_release();
      c.send_response(200, "application/json", R"({"status":"ok"})");
    } else if (r.target == "/slots") {
      c.send_response(200, "application/json", slots);
    } else if (r.target == "/props") {
      c.send_response(200, "application/json", props);
    } else if (r.target == "/v1/models") {
      c.send_response(200, "application/json", models);
    } else {
      c.send_response(404, "text/plain", "not found");
    }
  }};
  size_t count(const std::string& target) const {
    size_t n = 0;
    for (const auto& r : server.requests()) n += r.target == target;
    return n;
  }
};

class LaneRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::Database::open((dir_.path() / "sivora.db").string());
    ASSERT_TRUE(opened) << opened.error().message;
    db_ = *opened;
  }
  std::shared_ptr<server::AppState> state_on(uint16_t lane_port) {
    server::AppStateInit init;
    init.device_id = "dev-l";
    init.database = db_;
    init.lanes = std::make_shared<lanes::LaneRuntimeState>(
        lanes::LanePorts{.main = lane_port, .operator_lane = lane_port});
    init.port = 18000;
    auto state = std::make_shared<server::AppState>(std::move(init));
    state->blocking_pool = &pool_;
    return state;
  }
  void set(const char* key, const char* value) {
    ASSERT_TRUE(db::upsert_setting(*db_, nullptr, 1, key, value));
  }

  sivo::testing::TempDir dir_;
  std::shared_ptr<db::Database> db_;
  http::BlockingPool pool_{"lane-test-pool", 1 << 20, 4, [](std::string_view, std::string_view) {}};
};

TEST_F(LaneRoutes, ActiveModelWithTheLaneUp) {
  FakeLane lane;
  lane.models = R"({"data":[{"id":"tiny-llama.gguf"}]})";  // served, so the chat keeps it active
  auto state = state_on(lane.server.port());
  set("active_model", "tiny-llama.gguf");
  set("cloud_out_of_credit", " openrouter ");
  json a = run_awaitable(active_model_status(models_deps(*state)));
  EXPECT_EQ(a["llama_server_healthy"], true);
  EXPECT_EQ(a["runtime_healthy"], true);
  EXPECT_EQ(a["runtime_loaded"], true);
  EXPECT_EQ(a["backend"], "llama-server");
  EXPECT_EQ(a["port"], lane.server.port());
  EXPECT_EQ(a["configured_llama_port"], lane.server.port());
  // The lane has loaded another file than the active one.
  EXPECT_EQ(a["loaded_model"], "other.gguf");
  EXPECT_EQ(a["model"], "other.gguf");
  EXPECT_EQ(a["selected_model"], "tiny-llama.gguf");
  EXPECT_EQ(a["backend_context_source"], "llama-server-slots");
  EXPECT_EQ(a["backend_context_window"], 4096);
  EXPECT_EQ(a["context_window"], 4096);
  EXPECT_EQ(a["context_window_source"], "zero-prompt-plan");
  EXPECT_EQ(a["context_mode"], "adaptive");
  EXPECT_EQ(a["normalized_context_mode"], "auto");
  EXPECT_EQ(a["context_hard_window"], false);
  EXPECT_EQ(a["cloud_out_of_credit"], " openrouter ");  // given untrimmed
  EXPECT_EQ(a["available_vram_mb"], 8192);
  EXPECT_EQ(a["num_gpus"], 0);

  // A completed turn's window is the one in force; a hard mode shows as such.
  state->last_turn_context_window = 3000;
  set("chat_context_mode", "max");
  a = run_awaitable(active_model_status(models_deps(*state)));
  EXPECT_EQ(a["context_window"], 3000);
  EXPECT_EQ(a["context_window_source"], "last-completed-turn");
  EXPECT_EQ(a["normalized_context_mode"], "max");
  EXPECT_EQ(a["context_hard_window"], true);
  EXPECT_EQ(a["desired_context_window"], a["theoretical_context_window"]);
  EXPECT_EQ(lane.count("/props"), 1u) << "the loaded model is asked once in 30 s";
}

// With no model chosen yet, the page names the model a chat turn would use (what the lane serves),
// not an empty one, and the choice is kept as the chat keeps it.
TEST_F(LaneRoutes, AnUnchosenActiveModelIsTheOneTheChatResolves) {
  FakeLane lane;
  auto state = state_on(lane.server.port());
  const json a = run_awaitable(active_model_status(models_deps(*state)));
  EXPECT_EQ(a["selected_model"], "listed.gguf");
  EXPECT_EQ(a["model"], "other.gguf") << "the loaded file still names the running model";
  EXPECT_EQ(db::read_setting_row(*db_, 1, "active_model"), "listed.gguf");
}

// Each lane reading shares the node's lane records with the blocking step it runs; a reading that
// dropped its share twice would free the records while the supervisor and the routes still use
// them. Every reading, repeated, leaves the share count where it was.
TEST_F(LaneRoutes, LaneReadingsLeaveTheLaneRecordsShared) {
  FakeLane lane;
  auto state = state_on(lane.server.port());
  // Inline steps: a pool thread would drop its copy of a step some time after the reading ends.
  state->blocking_pool = nullptr;
  set("active_model", "tiny-llama.gguf");
  struct Case {
    const char* name;
    std::function<void(server::AppState&)> read;
  };
  const Case cases[] = {
      {"snapshot",
       [](server::AppState& s) { (void)run_awaitable(lane_runtime_snapshot(lane_reading_deps(s))); }},
      {"health",
       [](server::AppState& s) {
         EXPECT_TRUE(run_awaitable(lane_health_off_io(lane_reading_deps(s), s.lanes->ports.main)));
       }},
      {"served models",
       [](server::AppState& s) { (void)run_awaitable(list_local_server_models(models_deps(s))); }},
      {"active model", [](server::AppState& s) { (void)run_awaitable(active_model_status(models_deps(s))); }},
  };
  // A share of its own keeps the records alive through a reading that drops one share too many,
  // so the check below reports it instead of the next reading touching freed memory.
  const std::shared_ptr<lanes::LaneRuntimeState> held = state->lanes;
  for (const Case& c : cases) {
    for (int i = 0; i < 2; ++i) {
      c.read(*state);
      ASSERT_EQ(held.use_count(), 2) << c.name << ", reading " << i + 1;
    }
  }
}

TEST_F(LaneRoutes, ActiveModelWithTheLaneDown) {
  const lanes::test_ports::RefusingPort down;
  const uint16_t port = down.port();
  auto state = state_on(port);
  set("active_model", "tiny-llama.gguf");
  const json a = run_awaitable(active_model_status(models_deps(*state)));
  EXPECT_EQ(a["llama_server_healthy"], false);
  EXPECT_EQ(a["runtime_healthy"], false);
  EXPECT_EQ(a["loaded_model"], nullptr);
  EXPECT_EQ(a["model"], "tiny-llama.gguf");
  EXPECT_EQ(a["selected_model"], "tiny-llama.gguf");
  EXPECT_EQ(a["backend_context_source"], "planned-llama-server");
  EXPECT_EQ(a["backend_context_window"], nullptr);
  EXPECT_EQ(a["cloud_out_of_credit"], nullptr);
  EXPECT_EQ(a["runtime_port"], port);
}

TEST_F(LaneRoutes, LoadedModelIsCachedAndFallsBackToTheModelList) {
  FakeLane lane;
  lane.props = R"({"model_path":"  "})";
  auto state = state_on(lane.server.port());
  HttpClient& client = *state->http_client;
  EXPECT_EQ(run_awaitable(lane_loaded_model(lane_reading_deps(*state), client, lane.server.port())),
            "listed.gguf");
  EXPECT_EQ(run_awaitable(lane_loaded_model(lane_reading_deps(*state), client, lane.server.port())),
            "listed.gguf");
  EXPECT_EQ(lane.count("/props"), 1u);
  EXPECT_EQ(lane.count("/v1/models"), 1u);

  // An empty "models" list falls to "data"; a non-string "model" does not fall through to "name".
  const std::pair<const char*, std::optional<std::string>> lists[] = {
      {R"({"models":[],"data":[{"id":"m1"}]})", "m1"},
      {R"({"models":[{"model":7,"name":"n"}]})", std::nullopt},
      {R"({"models":[{"name":"n","id":"i"}]})", "n"},
  };
  for (const auto& [body, expected] : lists) {
    state->loaded_model_cache.write([](auto& cache) { cache.clear(); });
    lane.models = body;
    EXPECT_EQ(run_awaitable(lane_loaded_model(lane_reading_deps(*state), client, lane.server.port())),
              expected)
        << body;
  }
  // A lane that does not answer is remembered as none.
  const lanes::test_ports::RefusingPort refusing;
  auto down = state_on(refusing.port());
  EXPECT_EQ(run_awaitable(lane_loaded_model(lane_reading_deps(*down), client, down->lanes->ports.main)),
            std::nullopt);
  EXPECT_EQ(down->loaded_model_cache.read([&](const auto& c) { return c.count(down->lanes->ports.main); }),
            1u);
}

// A lane that holds its /health answer must not hold the io thread: another task on the same
// single thread runs while the probe waits on the blocking pool.
TEST_F(LaneRoutes, StalledLaneProbeLeavesTheIoThreadFree) {
  FakeLane lane;
  lane.stall_health = true;
  auto state = state_on(lane.server.port());
  const ModelsDeps deps = models_deps(*state);
  asio::io_context io(1);
  bool status_done = false, other_ran_meanwhile = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await active_model_status(deps);
        status_done = true;
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io);
        for (int i = 0; i < 1000 && lane.count("/health") == 0; ++i) {
          timer.expires_after(5ms);
          co_await timer.async_wait(asio::use_awaitable);
        }
        other_ran_meanwhile = lane.count("/health") == 1 && !status_done;
        lane.server.release();
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(status_done);
  EXPECT_TRUE(other_ran_meanwhile);
}

TEST_F(LaneRoutes, SwitchAnswers) {
  // Folders and the reload come from the node's supervisor: an engine that does not exist
  // makes the reload fail in the background, which is all this test needs of it.
  std::filesystem::create_directories(dir_.path() / "models");
  std::ofstream(dir_.path() / "models" / "tiny.gguf") << "GGUF";
  MapEnv env{{"SIVO_LLAMA_SERVER_BIN", (dir_.path() / "no-engine").string()}};
  const uint16_t lane_port = lanes::test_ports::quiet_free_port();
  lanes::LaneConfig config;
  config.data_dir = dir_.path();
  config.env = &env;
  lanes::FolderContext folders;
  folders.data_dir = dir_.path();
  config.folders = folders;
  config.detect_gpus = [] { return std::vector<lanes::GpuInfo>{}; };
  config.main_port = lane_port;
  auto supervisor = std::make_shared<lanes::LaneSupervisor>(std::move(config));
  auto state = state_on(lane_port);
  state->lanes->supervisor.set(supervisor);

  struct Case {
    const char* body;
    int status;
    const char* pointer;
    json expected;
  };
  const Case cases[] = {
      {R"({"model":"   "})", 400, "/error", "model_name is required"},
      {R"({"model_name":"x.gguf","role":"operator"})", 200, "/restarting", true},
      {R"({"model_name":"x.gguf","role":"operator","load":false})", 200, "/restarting", false},
      {R"({"model_name":"tiny.gguf"})", 400, "/error",
       "model is installed but is not loaded by any local runtime; start or switch a llama-server lane "
       "before "
       "making it active"},
      {R"({"model_name":"tiny.gguf","load":"yes"})", 400, "/served_models", json::array()},
      {R"({"model_name":"absent.gguf","load":true})", 400, "/error",
       "model is not currently served by any local runtime"},
      {R"({"model_name":"openrouter/some-model"})", 200, "/preloaded", false},
      {R"({"model":" tiny.gguf ","warm":true})", 200, "/restarting", true},
  };
  for (const auto& c : cases) {
    const ModelsDeps deps = models_deps(*state);
    auto [status, answer] =
        lanes::switch_active_model(deps.database, switch_lanes(deps), json::parse(c.body));
    EXPECT_EQ(status, c.status) << c.body << " " << answer.dump();
    EXPECT_EQ(answer.value(json::json_pointer(c.pointer), json()), c.expected)
        << c.body << " " << answer.dump();
  }
  EXPECT_EQ(db::read_setting_row(*db_, 1, "operator_model"), "x.gguf");
  EXPECT_EQ(db::read_setting_row(*db_, 1, "active_model"), "tiny.gguf");
  supervisor->join_background();
}

// The installed list holds the scanned files, then the models of the first local Ollama that
// answers with a list (later ports are not asked), each name once; a file with a profile carries
// its KV bytes per token.
TEST_F(LaneRoutes, InstalledModelsAddTheFirstAnsweringOllamasModels) {
  std::filesystem::create_directories(dir_.path() / "models");
  std::ofstream(dir_.path() / "models" / "shared-name.gguf") << "GGUF";
  std::ofstream(dir_.path() / "models" / "tiny-7b.gguf") << "GGUF";
  MapEnv env;
  const uint16_t lane_port = lanes::test_ports::quiet_free_port();
  lanes::LaneConfig config;
  config.data_dir = dir_.path();
  config.env = &env;
  lanes::FolderContext folders;
  folders.data_dir = dir_.path();
  config.folders = folders;
  config.detect_gpus = [] { return std::vector<lanes::GpuInfo>{}; };
  config.main_port = lane_port;
  auto state = state_on(lane_port);
  // The slot holds the supervisor weakly: the test keeps it alive.
  auto supervisor = std::make_shared<lanes::LaneSupervisor>(std::move(config));
  state->lanes->supervisor.set(supervisor);
  state->local_key = "owner-key";
  set("active_model", "qwen3:8b");

  uint16_t closed = 0;
  {
    sivo::testing::StubHttpServer gone([](const sivo::testing::StubRequest&, sivo::testing::StubConnection&) {});
    closed = gone.port();
  }
  sivo::testing::StubHttpServer no_list([](const sivo::testing::StubRequest&, sivo::testing::StubConnection& c) {
    c.send_response(200, "application/json", R"({"version":"x"})");
  });
  sivo::testing::StubHttpServer ollama([](const sivo::testing::StubRequest&, sivo::testing::StubConnection& c) {
    c.send_response(500, "application/json", R"({"models":[
      {"name":"qwen3:8b","size":5368709120,"details":{"parameter_size":"8.2B"}},
      {"name":"shared-name.gguf"},{"name":""},{"name":"qwen3:8b"},{"name":"llama3:latest"}]})");
  });
  sivo::testing::StubHttpServer later([](const sivo::testing::StubRequest&, sivo::testing::StubConnection& c) {
    c.send_response(200, "application/json", R"({"models":[{"name":"never-listed"}]})");
  });
  ModelsDeps deps = models_deps(*state);
  deps.ollama_ports = {closed, no_list.port(), ollama.port(), later.port()};
  http::Request request;
  request.method = "GET";
  request.path = "/api/models/installed";
  request.peer.address = "127.0.0.1";
  request.headers.set(std::string(server::auth::kLocalKeyHeader), "owner-key");
  const http::Response answer = run_awaitable(get_installed_models(request, deps));
  ASSERT_EQ(answer.status, 200);
  const json body = json::parse(answer.body);
  ASSERT_TRUE(body.contains("models") && body["models"].is_array()) << answer.body;
  std::map<std::string, json> by_name;
  std::vector<std::string> names;
  for (const json& m : body["models"]) {
    names.push_back(m["name"]);
    by_name[m["name"]] = m;
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"llama3:latest", "qwen3:8b", "shared-name.gguf", "tiny-7b.gguf"}))
      << body.dump();
  EXPECT_EQ(by_name["qwen3:8b"],
            (json{{"active", true}, {"name", "qwen3:8b"}, {"parameter_size", "8.2B"}, {"port", ollama.port()},
                  {"served", true}, {"size", 5368709120ULL}, {"size_gb", "5.0"}, {"source", "ollama"},
                  {"status", "active"}, {"switchable", true}}));
  EXPECT_EQ(by_name["llama3:latest"]["status"], "loaded");
  EXPECT_EQ(by_name["llama3:latest"]["parameter_size"], "");
  EXPECT_EQ(by_name["llama3:latest"]["size_gb"], "0.0");
  EXPECT_EQ(by_name["shared-name.gguf"]["source"], "local") << "the scanned file is not listed twice";
  EXPECT_FALSE(by_name["shared-name.gguf"].contains("kv_bytes_per_token"));
  EXPECT_GT(by_name["tiny-7b.gguf"].value("kv_bytes_per_token", 0.0), 0.0) << by_name["tiny-7b.gguf"];
  EXPECT_EQ(later.request_count(), 0u) << "only the first instance with a list is asked";
}

// The page's window is the chat turn's: for every model kind and mode the active-model answer
// carries exactly what the turn's resolution gives for an empty prompt, and where the lane or a
// provider reports a window that report is the source.
TEST_F(LaneRoutes, ContextWindowIsTheChatTurnsForEveryModelAndMode) {
  FakeLane lane;
  lane.models = R"({"data":[]})";  // a lane that lists nothing yet: each stored model stays active
  auto state = state_on(lane.server.port());
  struct Case {
    const char* model;
    const char* mode;
    const char* override_window;
    std::optional<std::string> source;
    std::optional<uint32_t> backend;
  };
  const Case cases[] = {
      {"tiny-llama.gguf", "adaptive", nullptr, "llama-server-slots", 4096},
      {"tiny-llama.gguf", "max", nullptr, "llama-server-slots", 4096},
      {"tiny-llama.gguf", "manual", "16384", "llama-server-slots", 4096},
      {"openai/gpt-4o-mini", "adaptive", nullptr, "provider-declared", 128000},
      {"openai/gpt-3.5-turbo", "max", nullptr, "provider-declared", 16385},
      {"ollama/qwen3.5:9b", "adaptive", nullptr, std::nullopt, std::nullopt},
      {"vllm/some-model", "adaptive", nullptr, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    set("active_model", c.model);
    set("chat_context_mode", c.mode);
    set("chat_context_window_override", c.override_window ? c.override_window : "");
    const json a = run_awaitable(active_model_status(models_deps(*state)));
    const lanes::ContextWindowResolution turn =
        sivo::chat::resolve_turn_window(*state, c.model, 0, lane.server.port(), RequestContext{});
    const std::string label = std::string(c.model) + " " + c.mode;
    EXPECT_EQ(a["backend_context_source"], turn.backend_context_source) << label;
    EXPECT_EQ(a["theoretical_context_window"], turn.theoretical_context_window) << label;
    EXPECT_EQ(a["desired_context_window"], turn.desired_context_window) << label;
    EXPECT_EQ(a["context_window"], turn.context_window) << label;
    if (c.source) {
      EXPECT_EQ(a["backend_context_source"], *c.source) << label;
    }
    if (c.backend) {
      EXPECT_EQ(a["backend_context_window"], *c.backend) << label;
      EXPECT_LE(a["context_window"].get<uint32_t>(), *c.backend) << label;
    }
    EXPECT_GT(turn.context_window, 0u) << label;
  }
}

}  // namespace
}  // namespace sivo::api::models
