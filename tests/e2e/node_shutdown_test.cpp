// A node asked to stop: it stops accepting, ends its background tasks within their bound, copies
// the write-ahead log back into the database, leaves an empty log and exits 0; also while chat
// turns of each transport wait for a lane whose engine has hung.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "http/testing/websocket_test_client.h"
#include "lanes/testing/llama_assets.h"
#include "node_harness.h"

namespace sivo::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

// The write-ahead log beside the database is gone or empty.
bool log_folded(const fs::path& data) {
  std::error_code ec;
  const auto size = fs::file_size(data / "sivora.db-wal", ec);
  return ec || size == 0;
}

TEST(NodeShutdown, SigtermJoinsTheTasksTruncatesTheLogAndExitsZero) {
  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  NodeProcess node({{"SIVO_HEADLESS", "1"},
                    {"SIVO_APP_DATA_DIR", data.string()},
                    {"SIVO_SERVER_PORT", std::to_string(port)},
                    {"SIVO_BIND_TAILSCALE", "0"}},
                   work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const std::string key = read_local_key(data);
  ASSERT_FALSE(key.empty());
  // Rows written while serving sit in the log until a checkpoint.
  for (int i = 0; i < 20; ++i) {
    auto made = http_send(port, "POST", "/api/conversations",
                          {{"x-sivo-local-key", key}, {"Content-Type", "application/json"}},
                          nlohmann::json{{"title", "kept " + std::to_string(i)}}.dump());
    ASSERT_TRUE(made && made->status == 200) << (made ? made->body : "no answer");
  }
  ASSERT_TRUE(fs::exists(data / "sivora.db-wal"));

  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(node.pid(), SIGTERM), 0);
  const auto code = node.wait_exit(20s);
  ASSERT_TRUE(code.has_value()) << "still running\n" << node.output();
  EXPECT_EQ(*code, 0) << node.output();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);

  const std::string out = node.output();
  const size_t tasks = out.find("stopping the background tasks");
  const size_t lanes = out.find("stopping the local model lanes");
  const size_t stopped = out.find("[Sivo] headless node stopped");
  ASSERT_NE(tasks, std::string::npos) << out;
  ASSERT_NE(lanes, std::string::npos) << out;
  ASSERT_NE(stopped, std::string::npos) << out;
  EXPECT_LT(tasks, lanes);
  EXPECT_LT(lanes, stopped);
  EXPECT_EQ(out.find("did not end within"), std::string::npos) << out;
  EXPECT_EQ(out.find("[PANIC]"), std::string::npos) << out;

  // The log is empty and every row is in the database file itself.
  EXPECT_TRUE(log_folded(data)) << "bytes left in the log";
  const fs::path copy = work.path() / "copy.db";
  fs::copy_file(data / "sivora.db", copy);  // the main file alone, without its log
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM conversations WHERE title LIKE 'kept %'", -1, &st,
                               nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 20);
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// A job opened a moment before the stop is in the job file the next start reads. The file is
// written by a thread of its own, and a table of many jobs takes it a while: the stop waits for
// that write instead of leaving with the job in memory only. The job is a saved project brought
// back as a finished build, so no run of it keeps the node busy while the file is written.
TEST(NodeShutdown, AJobOpenedJustBeforeTheStopIsInTheJobFileAfterIt) {
  TempDir work;
  const fs::path data = work.path() / "data";
  const fs::path file = work.path() / "share" / "sivora" / "swarm_jobs.json";
  fs::create_directories(file.parent_path());
  constexpr int kFinished = 10000;
  json finished = json::array();
  for (int id = 1; id <= kFinished; ++id)
    finished.push_back({{"id", id},
                        {"pipeline", "operator"},
                        {"prompt", "sort the photos of trip " + std::to_string(id) + std::string(800, '.')},
                        {"status", "done"},
                        {"current_step", 1},
                        {"fix_cycles", 0},
                        {"created_at", "1700000000"},
                        {"events", json::array()}});
  std::ofstream(file) << finished.dump();
  const fs::path project = work.path() / "home" / "SivoProjects" / "spring-notes";
  fs::create_directories(project);
  std::ofstream(project / "index.html") << "<!doctype html><title>Spring notes</title><p>Release notes</p>";

  const uint16_t port = free_port();
  NodeProcess node({{"SIVO_HEADLESS", "1"},
                    {"SIVO_APP_DATA_DIR", data.string()},
                    {"SIVO_SERVER_PORT", std::to_string(port)},
                    {"SIVO_BIND_TAILSCALE", "0"},
                    {"SIVO_PROFILE_DIR", (work.path() / "home").string()},
                    {"XDG_DATA_HOME", (work.path() / "share").string()}},
                   work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const std::string key = read_local_key(data);
  ASSERT_FALSE(key.empty());
  const auto imported = http_send(port, "POST", "/api/swarm/jobs/import",
                                  {{"x-sivo-local-key", key}, {"Content-Type", "application/json"}},
                                  json{{"project_path", project.string()}, {"prompt", "spring release notes"}}.dump());
  ASSERT_TRUE(imported && imported->status == 200) << (imported ? imported->body : "no answer");
  const json answer = json::parse(imported->body, nullptr, false);
  ASSERT_TRUE(answer.contains("job_id")) << imported->body;
  const int64_t job = answer["job_id"].get<int64_t>();
  ASSERT_EQ(::kill(node.pid(), SIGTERM), 0);
  const auto code = node.wait_exit(60s);
  ASSERT_TRUE(code.has_value()) << "still running\n" << node.output();
  EXPECT_EQ(*code, 0) << node.output();

  const json stored = json::parse(read_file_bytes(file), nullptr, false);
  ASSERT_TRUE(stored.is_array()) << "the job file does not read";
  // The file keeps the 200 newest jobs, newest first: the one opened last leads it.
  ASSERT_EQ(stored.size(), 200u);
  EXPECT_EQ(stored.front().value("id", int64_t{0}), job);
  const auto kept = std::ranges::find_if(stored, [&](const json& j) { return j.value("id", int64_t{0}) == job; });
  ASSERT_NE(kept, stored.end()) << "job " << job << " is not in the file";
  EXPECT_EQ(kept->value("prompt", ""), "spring release notes");
  EXPECT_EQ(kept->value("status", ""), "done");
}

// The transports a chat turn comes by.
enum class Transport { stream, socket, completions };

std::string transport_name(const ::testing::TestParamInfo<Transport>& info) {
  switch (info.param) {
    case Transport::stream:
      return "ChatStream";
    case Transport::socket:
      return "ChatSocket";
    case Transport::completions:
      return "Completions";
  }
  return "?";
}

// How many request lines holding `needle` the hung engine has seen.
size_t engine_requests(const fs::path& log, const std::string& needle) {
  std::istringstream in(read_file_bytes(log));
  size_t n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find(needle) != std::string::npos) ++n;
  return n;
}

// A request sent and left waiting: the connection stays open until the object goes.
class SentRequest {
 public:
  SentRequest(uint16_t port, const std::string& request)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
      sent_ =
          ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  }
  ~SentRequest() { ::close(fd_); }
  bool sent() const { return sent_; }

 private:
  int fd_;
  bool sent_ = false;
};

// A node whose chat lane runs an engine that does not serve: for the chat turns an engine still
// loading its model, for the completions one that has hung (it takes every connection and answers
// nothing, its health probe included). Either way the turn or request waits for the lane to serve.
class StopWithTurnsWaiting : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    SIVO_REQUIRE_LLAMA_ASSETS();
    data_ = data_folder_with_tiny_model(work_.path());
    engine_ = work_.path() / (GetParam() == Transport::completions ? "hung_engine.py" : "loading_engine.py");
    fs::copy_file(fs::path(SIVO_SOURCE_DIR) / "tests/e2e/fixtures/hung_engine.py", engine_);
    fs::permissions(engine_, fs::perms::owner_all);
    port_ = free_port();
    // The stop waits 1 s for background tasks that ignore it (a start-up warm-up read on the hung
    // engine does), so the bound below measures the turn's and request's waits, not that window.
    node_ = std::make_unique<NodeProcess>(
        headless_node_env(data_, port_, free_port(),
                          {{"SIVO_LLAMA_SERVER_BIN", engine_.string()}, {"SIVO_STOP_TASK_JOIN_MS", "1000"}}),
        work_.path());
    ASSERT_TRUE(node_->wait_for_line("[Sivo Server] Headless node running", 30s)) << node_->output();
    key_ = read_local_key(data_);
    auto switched = post("/api/models/switch", R"({"model_name":"tiny-llama.gguf","load":true})");
    ASSERT_TRUE(switched && switched->status == 200) << node_->output();
    const std::string started = GetParam() == Transport::completions ? "GET /health" : "loading";
    ASSERT_TRUE(wait_until([&] { return engine_requests(log(), started) > 0; }, 30s)) << node_->output();
  }

  std::optional<HttpReply> post(const std::string& path, const std::string& body) {
    return post_json_with_local_key(port_, key_, path, body, 30s);
  }
  fs::path log() const { return work_.path() / "requests.log"; }

  TempDir work_;
  fs::path data_, engine_;
  uint16_t port_ = 0;
  std::string key_;
  std::unique_ptr<NodeProcess> node_;
};

TEST_P(StopWithTurnsWaiting, SigtermEndsTheWaitsExitsZeroWithinFiveSecondsAndFoldsTheLog) {
  auto made = post("/api/conversations", json{{"title", "waiting"}}.dump());
  ASSERT_TRUE(made && made->status == 200) << node_->output();
  const int64_t cid = json::parse(made->body)["id"].get<int64_t>();
  const json user = {{{"role", "user"}, {"content", "Are you there?"}}};

  // One turn of the transport, waiting for the lane (or on the engine) when the stop comes.
  std::unique_ptr<OpenStream> stream;
  std::unique_ptr<http::testing::WebSocketTestClient> socket;
  std::unique_ptr<SentRequest> completion;
  switch (GetParam()) {
    case Transport::stream:
      stream = std::make_unique<OpenStream>(
          port_, key_, json{{"conversation_id", cid}, {"messages", user}}.dump(), "Switching models", 90s);
      ASSERT_TRUE(stream->found_at()) << stream->got() << node_->output();
      break;
    case Transport::socket: {
      const json signed_in = json::parse(http_get(port_, "/auth/auto?key=" + key_)->body, nullptr, false);
      ASSERT_TRUE(signed_in.contains("access_token")) << signed_in.dump();
      auto opened = http::testing::connect_websocket(
          port_, "/api/chat/ws?token=" + signed_in["access_token"].get<std::string>());
      ASSERT_EQ(opened.status, 101) << opened.error;
      socket = std::move(opened.client);
      ASSERT_TRUE(
          socket->send_json({{"text", "Are you there?"}, {"cid", cid}, {"client_message_id", "w-1"}}));
      bool reloading = false;
      const auto until = std::chrono::steady_clock::now() + 90s;
      while (!reloading && std::chrono::steady_clock::now() < until)
        if (auto event = socket->read_json(1s)) reloading = event->value("stage", "") == "local_model_reload";
      ASSERT_TRUE(reloading) << node_->output();
      break;
    }
    case Transport::completions: {
      const std::string body = json{{"model", "tiny-llama.gguf"}, {"messages", user}}.dump();
      completion = std::make_unique<SentRequest>(
          port_, "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                     "\r\nContent-Type: application/json\r\nx-sivo-local-key: " + key_ +
                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
      ASSERT_TRUE(completion->sent());
      // The request waits for the lane to serve, as a chat turn does: it has asked for it.
      ASSERT_TRUE(wait_until(
          [&] {
            return node_->output().find("it is not serving — starting it now (chat_turn_needs_the_lane)") !=
                   std::string::npos;
          },
          60s))
          << node_->output();
      break;
    }
  }

  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(node_->pid(), SIGTERM), 0);
  const auto code = node_->wait_exit(30s);
  const auto took = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(code.has_value()) << "still running\n" << node_->output();
  EXPECT_EQ(*code, 0) << node_->output();
  EXPECT_LT(took, 5s) << node_->output();
  EXPECT_NE(node_->output().find("[Sivo] headless node stopped"), std::string::npos) << node_->output();
  EXPECT_EQ(node_->output().find("[PANIC]"), std::string::npos) << node_->output();
  EXPECT_TRUE(log_folded(data_)) << "bytes left in the log";
}

INSTANTIATE_TEST_SUITE_P(EachTransport, StopWithTurnsWaiting,
                         ::testing::Values(Transport::stream, Transport::socket, Transport::completions),
                         transport_name);

}  // namespace
}  // namespace sivo::e2e
