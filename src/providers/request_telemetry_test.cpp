// Request telemetry: sizes of a request, error classes, the log line and the request log file.
#include "providers/request_telemetry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/testing/temp_dir.h"

namespace sivo::providers {
namespace {

using nlohmann::json;

TEST(RequestTelemetry, ErrorClassesFirstMatchWins) {
  struct Case {
    const char* error;
    const char* cls;
  };
  const Case cases[] = {
      {"HTTP 503 from upstream", "server_5xx"},
      {"connection refused", "connection"},
      {"Provider said 529 Overloaded", "overloaded_529"},
      {"the request timed out after 429 ms", "timeout"},
      {"the stream went idle after the first byte", "first_byte_timeout"},
      {"inter-byte gap too long", "inter_byte_idle"},
      {"status 429 too many requests", "rate_limit_429"},
      {"400 bad request", "bad_request_400"},
      {"could not CONNECT to host", "connection"},
      {"build cancelled by the user", "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_request_error(c.error), c.cls) << c.error;
}

TEST(RequestTelemetry, SizesAndOutputLimit) {
  MapEnv env;
  const json system_top = {{"system", "abc"},
                           {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}};
  EXPECT_EQ(measure_request(system_top, "m", env).system_bytes, 5u);
  const json system_first = {{"messages", json::array({{{"role", "system"}, {"content", "abc"}}})}};
  EXPECT_EQ(measure_request(system_first, "m", env).system_bytes, 5u);
  const json system_missing = {{"messages", json::array({{{"role", "system"}}})}};
  EXPECT_EQ(measure_request(system_missing, "m", env).system_bytes, 4u);  // null
  const json user_first = {{"messages", json::array({{{"role", "user"}, {"content", "abc"}}})}};
  EXPECT_EQ(measure_request(user_first, "m", env).system_bytes, 0u);

  const json tools = {{"tools", json::array({{{"name", "a"}}, {{"name", "bb"}}})},
                      {"messages", json::array({{{"role", "user"}, {"content", "x"}}, "y"})},
                      {"_telemetry_phase", "build"}};
  const auto r = measure_request(tools, "m", env);
  EXPECT_EQ(r.tool_count, 2u);
  EXPECT_EQ(r.tool_schema_bytes,
            std::string(R"({"name":"a"})").size() + std::string(R"({"name":"bb"})").size());
  EXPECT_EQ(r.messages_bytes, std::string(R"({"content":"x","role":"user"})").size() + 3);
  EXPECT_EQ(r.total_bytes, tools.dump().size());
  EXPECT_EQ(r.phase, "build");

  struct Limit {
    json request;
    const char* model;
    const char* predict_env;  // SIVO_OLLAMA_NUM_PREDICT; null: unset
    uint64_t max_tokens;
  };
  const Limit limits[] = {
      {{{"max_tokens", 512}}, "qwen3:8b", "64", 512},
      {{{"options", {{"num_predict", 77}}}}, "qwen3:8b", "64", 77},
      {json::object(), "qwen3:8b", "64", 64},
      {json::object(), "qwen3:8b", nullptr, 0},
      {json::object(), "openrouter/qwen3-8b", "64", 0},
      {json::object(), "openrouter/qwen3:8b", "64", 64},  // a tag in the model part is Ollama-style
      {json::object(), "llama-server/qwen3:8b.gguf", "64", 0},
      {{{"max_tokens", -5}}, "llama-server/x.gguf", "64", 0},
  };
  for (const auto& l : limits) {
    MapEnv e;
    if (l.predict_env) e.set("SIVO_OLLAMA_NUM_PREDICT", l.predict_env);
    EXPECT_EQ(measure_request(l.request, l.model, e).max_tokens, l.max_tokens) << l.request << " " << l.model;
  }
}

TEST(RequestTelemetry, LineAndSwitch) {
  RequestLogRecord r;
  r.model = "qwen3:8b";
  r.tool_count = 3;
  r.tool_schema_bytes = 4096;
  r.system_bytes = 1023;
  r.messages_bytes = 2048;
  r.total_bytes = 8000;
  r.max_tokens = 10;
  r.latency_ms = 1234;
  r.status = "ok";
  r.out_bytes = 1500;
  EXPECT_EQ(request_telemetry_line(r),
            "[ReqTelemetry] model=qwen3:8b phase=- tools=3 tool_kb=4 sys_kb=0 msg_kb=2 total_kb=7 max_tok=10 "
            "latency_ms=1234 status=ok err=- out_kb=1");
  EXPECT_EQ(request_log_json(r).dump(),
            R"({"err_class":"","latency_ms":1234,"max_tokens":10,"messages_bytes":2048,"model":"qwen3:8b",)"
            R"("out_bytes":1500,"phase":"","status":"ok","system_bytes":1023,"tool_count":3,)"
            R"("tool_schema_bytes":4096,"total_bytes":8000})");

  struct Case {
    const char* value;
    bool on;
  };
  const Case cases[] = {{"OFF", true}, {" off ", false}, {"0", false},    {"false", false},
                        {"no", false}, {"yes", true},    {"/tmp/x", true}};
  for (const auto& c : cases) {
    EXPECT_EQ(request_log_file_enabled(MapEnv{{"SIVO_REQUEST_TELEMETRY_FILE", c.value}}), c.on) << c.value;
  }
  EXPECT_TRUE(request_log_file_enabled(MapEnv{}));
}

TEST(RequestTelemetry, LogFileRotatesOnlyAbove64MiB) {
  sivo::testing::TempDir dir;
  RequestLog log(dir.path());
  RequestLogRecord r;
  r.status = "ok";
  log.append(r);
  log.append(r);
  std::ifstream in(log.file());
  size_t line_bytes = 0;
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    EXPECT_EQ(json::parse(line)["status"], "ok");
    line_bytes = line.size() + 1;
  }
  EXPECT_EQ(lines, 2);

  const auto rotated = dir.path() / "telemetry" / "request_log.jsonl.1";
  std::filesystem::resize_file(log.file(), RequestLog::kRotateAboveBytes);  // exactly 64 MiB (sparse)
  log.append(r);
  EXPECT_FALSE(std::filesystem::exists(rotated));
  EXPECT_EQ(std::filesystem::file_size(log.file()), RequestLog::kRotateAboveBytes + line_bytes);

  log.append(r);  // now above: rotated before the write
  ASSERT_TRUE(std::filesystem::exists(rotated));
  EXPECT_EQ(std::filesystem::file_size(log.file()), line_bytes);
}

// The log is the node's own private file: a link planted at its name is never written through.
TEST(RequestTelemetry, LogFileIsPrivateAndNeverALink) {
  sivo::testing::TempDir dir;
  RequestLog log(dir.path());
  RequestLogRecord r;
  r.status = "ok";
  log.append(r);
  struct stat st {};
  ASSERT_EQ(::stat(log.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto elsewhere = dir.path() / "elsewhere.txt";
  std::ofstream(elsewhere) << "kept\n";
  std::filesystem::remove(log.file());
  std::filesystem::create_symlink(elsewhere, log.file());
  log.append(r);
  std::ifstream in(elsewhere);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "kept\n");
}

}  // namespace
}  // namespace sivo::providers
