#include "chat_socket_node.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "lanes/testing/lane_test_ports.h"
#include "lanes/testing/llama_assets.h"

namespace sivo::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

json parsed(const std::optional<HttpReply>& reply) {
  return reply ? json::parse(reply->body, nullptr, false) : json();
}

}  // namespace

void ChatSocketNode::SetUpTestSuite() {
  work_ = std::make_unique<TempDir>();
  const fs::path data = work_->path() / "data";
  fs::create_directories(data / "models");
  const fs::path model =
      model_file_.empty() ? lanes::lane_assets::tiny_model_for_tests() : fs::path(model_file_);
  if (!fs::exists(model)) return;  // SetUp says what is missing
  model_name_ = model.filename().string();
  // A hard link where the file system allows one: the real chat model is hundreds of megabytes.
  std::error_code linked;
  fs::create_hard_link(model, data / "models" / model_name_, linked);
  if (linked) fs::copy_file(model, data / "models" / model_name_);
  // A real model's turns are long on a machine busy with other work, and the suites that judge
  // its answers wait for each: its engine runs ahead of that work. The tiny model's stays as is.
  fs::path engine = model_file_.empty() ? one_thread_engine(work_->path(), engine_extra_args_)
                                        : favoured_engine_on_threads(work_->path(), 1, engine_extra_args_);
  if (!vision_engine_.empty()) {
    // One engine setting serves every lane: the runs that load a vision projector go to the
    // suite's vision engine, the rest to the real one.
    const fs::path both = work_->path() / "engine-or-vision";
    std::ofstream(both) << "#!/bin/sh\ncase \"$*\" in *mmproj-*-vl-*) exec '" << vision_engine_.string()
                        << "' \"$@\" ;; esac\nexec '" << engine.string() << "' \"$@\"\n";
    fs::permissions(both, fs::perms::owner_all);
    engine = both;
  }
  port_ = lanes::test_ports::quiet_free_port();
  lane_ = lanes::test_ports::quiet_free_port();
  std::map<std::string, std::string> extra = node_extra_env_;
  extra["SIVO_LLAMA_SERVER_BIN"] = engine.string();
  const fs::path folder = node_folder_.empty() ? work_->path() : node_folder_;
  node_ = node_binary_.empty()
              ? std::make_unique<NodeProcess>(headless_node_env(data, port_, lane_, extra), folder)
              : std::make_unique<NodeProcess>(headless_node_env(data, port_, lane_, extra), folder,
                                              std::vector<std::string>{node_binary_});
  if (!node_->wait_for_line("[Sivo Server] Headless node running", 30s)) {
    setup_failure_ = "the node did not start";
    return;
  }
  key_ = read_local_key(data);

  // The owner signs in the way the web UI does: the sign-in link's key gives a token.
  const json signed_in = parsed(http_get(port_, "/auth/auto?key=" + key_));
  if (!signed_in.contains("access_token")) {
    setup_failure_ = "the sign-in link gave no token: " + signed_in.dump();
    return;
  }
  owner_token_ = signed_in["access_token"];
  // A second account: until the device account has a name every signed-in subject is that
  // account; naming it makes the registered user an account of its own.
  const std::string credentials = R"({"username":"sam","password":"another long phrase"})";
  auto registered = call("POST", "/auth/register", credentials, "-");
  const json login = parsed(call("POST", "/auth/login", credentials, "-"));
  const json named =
      parsed(call("POST", "/auth/change-username", R"({"new_username":"robin"})", owner_token_));
  if (!registered || registered->status != 201 || !login.contains("token") ||
      named.value("ok", false) != true) {
    setup_failure_ = "the second account could not be made: " + login.dump() + " " + named.dump();
    return;
  }
  guest_token_ = login["token"];

  auto switched =
      call("POST", "/api/models/switch", json{{"model_name", model_name_}, {"load", true}}.dump());
  if (!switched || switched->status != 200) {
    setup_failure_ = "the model switch failed: " + (switched ? switched->body : std::string("no answer"));
    return;
  }
  const auto until = std::chrono::steady_clock::now() + 200s;
  while (std::chrono::steady_clock::now() < until) {
    const json health = parsed(health_report(port_));
    if (health.is_object() && health.contains("lane_readiness")) {
      for (const auto& l : health["lane_readiness"]["lanes"])
        if (l["port"] == lane_ && l["state"] == "ready") return;
    }
    std::this_thread::sleep_for(250ms);
  }
  setup_failure_ = "the chat lane never became ready";
}

void ChatSocketNode::TearDownTestSuite() {
  // Asked to stop, the node stops its lane too; killed, it would leave the engine running.
  if (node_ && node_->pid() > 0) {
    ::kill(node_->pid(), SIGTERM);
    node_->wait_exit(30s);
  }
  node_.reset();
  work_.reset();
}

void ChatSocketNode::SetUp() {
  SIVO_REQUIRE_LLAMA_ASSETS();
  if (!model_file_.empty()) {
    ASSERT_TRUE(fs::exists(model_file_)) << "model missing at " << model_file_ << " - run scripts/setup";
  }
  ASSERT_TRUE(setup_failure_.empty()) << setup_failure_ << "\n" << (node_ ? node_->output() : "no node");
}

std::optional<HttpReply> ChatSocketNode::call(const std::string& method, const std::string& path,
                                              const std::string& body, const std::string& token) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (token.empty()) {
    headers.emplace_back("x-sivo-local-key", key_);
  } else if (token != "-") {  // "-": no credential at all
    headers.emplace_back("Authorization", "Bearer " + token);
  }
  if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
  return http_send(port_, method, path, headers, body, 60s);
}

std::unique_ptr<WebSocketTestClient> ChatSocketNode::open_chat(const std::string& token) {
  auto opened = http::testing::connect_websocket(port_, "/api/chat/ws?token=" + token);
  EXPECT_EQ(opened.status, 101) << opened.error << " " << opened.body;
  return std::move(opened.client);
}

int64_t ChatSocketNode::new_conversation(const std::string& title, const std::string& token) {
  const json made = parsed(call("POST", "/api/conversations", json{{"title", title}}.dump(), token));
  return made.is_object() && made.contains("id") ? made["id"].get<int64_t>() : 0;
}

json ChatSocketNode::messages_of(int64_t cid, size_t wanted) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    json rows = parsed(call("GET", "/api/conversations/" + std::to_string(cid) + "/messages"));
    if (!rows.is_array()) rows = json::array();
    if (rows.size() >= wanted || std::chrono::steady_clock::now() >= until) return rows;
    std::this_thread::sleep_for(100ms);
  }
}

void RealChatModelNode::SetUpTestSuite() {
  model_file_ = lanes::lane_assets::chat_model_for_tests().string();
  engine_extra_args_ = {"--top-k", "1", "--seed", "42"};
  ChatSocketNode::SetUpTestSuite();
}

void RealChatModelNode::TearDownTestSuite() {
  ChatSocketNode::TearDownTestSuite();
  engine_extra_args_.clear();
  model_file_.clear();
  model_name_ = "tiny-llama.gguf";
}

std::vector<json> stream_events(const std::string& body) {
  std::vector<json> events;
  std::istringstream lines(body);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("data: ") || line == "data: [DONE]") continue;
    json event = json::parse(line.substr(6), nullptr, false);
    if (event.is_object()) events.push_back(std::move(event));
  }
  return events;
}

std::vector<std::string> types_of(const std::vector<json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.is_object() ? e.value("type", "?") : "?");
  return out;
}

size_t count_of(const std::vector<json>& events, const std::string& type) {
  size_t n = 0;
  for (const auto& e : events)
    if (e.is_object() && e.value("type", "") == type) ++n;
  return n;
}

std::string joined_tokens(const std::vector<json>& events) {
  std::string out;
  for (const auto& e : events)
    if (e.is_object() && e.value("type", "") == "token" && e["content"].is_string()) out += e["content"];
  return out;
}

json chat_frame(const std::string& text, int64_t cid, const std::string& client_message_id) {
  json frame = {{"text", text}, {"client_message_id", client_message_id}};
  if (cid > 0) frame["cid"] = cid;
  return frame;
}

}  // namespace sivo::e2e
