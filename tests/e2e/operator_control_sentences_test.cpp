// Sentences that add a model provider or switch models, through the node binary: the node reads
// them itself, asks the owner in the operator panel, and only then saves the provider or switches
// through the node's own model routes. The operator lane is the scripted stand-in (it is also the
// decision lane, so every model request the run makes is recorded); store downloads come from the
// hub stand-in.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "http/testing/websocket_test_client.h"
#include "hub_standin.h"
#include "node_harness.h"
#include "operator/testing/scripted_operator_lane.h"
#include "operator_node.h"
#include "providers/provider_key_vault.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Lane = operator_::testing::ScriptedOperatorLane;

void write_text(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

constexpr const char* kKey = "sk-or-v1-Zq7TestKeyNeverShown4821";

class OperatorControlSentences : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = work_.path() / "data";
    fs::create_directories(data_ / "models");
    write_text(data_ / "models" / "scripted.gguf", "GGUF scripted stand-in");
    hub_.add_file("tester/tinychat-1b-GGUF", "tinychat-1b-Q4_K_M.gguf", std::string(8192, 'g'));
    port_ = free_port();
    auto env = operator_node_env(data_, port_, lane_.port());
    env["SIVO_DECISION_LANE_PORT"] = std::to_string(lane_.port());
    env["SIVO_HUB_ORIGIN"] = hub_.origin();
    env["HOME"] = (work_.path() / "home").string();
    for (const auto& [name, value] : extra_env_) env[name] = value;
    node_ = std::make_unique<NodeProcess>(env, work_.path());
    ASSERT_TRUE(node_->wait_for_line("[Sivo Server] Headless node running", 30s)) << node_->output();
    const auto tokens = sign_in_owner_and_guest(port_, node_->output());
    owner_ = tokens.owner;
    guest_ = tokens.guest;
    ASSERT_FALSE(owner_.empty());
    ASSERT_FALSE(guest_.empty());
  }

  void start(const std::string& task, const std::string& session, const std::string& token) {
    const auto queued = OperatorNode{port_}.call(
        "POST", "/api/operator", token,
        json{{"task", task}, {"model", "scripted.gguf"}, {"session_id", session}}.dump());
    ASSERT_EQ(queued.first, 200) << queued.second;
  }

  // The owner's pending consent question once one for the tool is asked.
  json pending_question(const std::string& tool) {
    json pending;
    wait_until(
        [&] {
          const auto rows = read_node_column(
              data_ / "sivora.db",
              "SELECT value FROM settings WHERE user_id = 1 AND key = 'op_approval_pending'");
          if (rows.empty()) return false;
          pending = json::parse(rows[0], nullptr, false);
          return pending.is_object() && pending.value("tool", "") == tool &&
                 read_node_column(data_ / "sivora.db",
                                  "SELECT value FROM settings WHERE user_id = 1 AND key = "
                                  "'op_approval:" +
                                      pending.value("request_id", "") + "'") ==
                     std::vector<std::string>{"pending"};
        },
        60s);
    return pending;
  }

  void answer(const json& pending, const std::string& decision) {
    const auto answered = OperatorNode{port_}.call(
        "POST", "/api/operator/approval", owner_,
        json{{"request_id", pending.value("request_id", "")}, {"decision", decision}}.dump());
    ASSERT_EQ(answered.first, 200) << answered.second;
  }

  // The session's status once its run has ended.
  json ended(const std::string& session, const std::string& token) {
    json status;
    wait_until(
        [&] {
          status =
              OperatorNode{port_}.call("GET", "/api/operator/status?session_id=" + session, token).second;
          const std::string s = status.is_object() ? status.value("status", "") : "";
          return !s.empty() && s != "running" && s != "started" && s != "queued";
        },
        90s);
    return status;
  }

  // Every request body the scripted lane received, as text.
  std::string lane_traffic() const {
    std::string all;
    for (const auto& body : lane_.completions()) all += body.dump() + "\n";
    for (const auto& body : lane_.side_requests()) all += body.dump() + "\n";
    return all;
  }

  std::string stored_events() const {
    std::string all;
    for (const auto& row : read_node_column(data_ / "sivora.db", "SELECT payload FROM operator_events"))
      all += row + "\n";
    return all;
  }

  // The key the provider `id` was saved with, opened from the node's key vault; empty when it was
  // not saved sealed.
  std::string opened_sealed_key(const std::string& id) const {
    const auto stored = read_node_column(data_ / "sivora.db",
                                         "SELECT value FROM settings WHERE user_id = 1 AND key = 'model_providers'");
    if (stored.size() != 1) return "";
    std::string sealed;
    for (const auto& p : json::parse(stored[0], nullptr, false))
      if (p.is_object() && p.value("id", "") == id) sealed = p.value("api_key", "");
    if (!providers::ProviderKeyVault::is_sealed(sealed)) return "";
    const auto vault = providers::ProviderKeyVault::open(data_);
    if (!vault) return "";
    const auto opened = vault->unseal(sealed);
    return opened ? *opened : "";
  }

  // The files under the test's folder (the node's database and its journal, the jobs file, the
  // run's notes) that hold `text`.
  std::vector<std::string> files_holding(const std::string& text) const {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(work_.path()))
      if (entry.is_regular_file() && read_file_bytes(entry.path()).find(text) != std::string::npos)
        out.push_back(entry.path().string());
    return out;
  }

  // Variables a fixture of its own adds to (or replaces in) the node's.
  std::map<std::string, std::string> extra_env_;
  TempDir work_;
  fs::path data_;
  Lane lane_{"scripted.gguf", {}};
  testing::HubStandin hub_;
  uint16_t port_ = 0;
  std::unique_ptr<NodeProcess> node_;
  std::string owner_;
  std::string guest_;
};

TEST_F(OperatorControlSentences, AProviderSentenceIsHeldForConsentSavedOnApprovalAndItsKeyStaysHidden) {
  start(std::string("connect to openrouter with key ") + kKey, "provider", owner_);
  const json pending = pending_question("provider_add");
  ASSERT_TRUE(pending.is_object()) << node_->output();
  EXPECT_EQ(
      pending["description"],
      "add/update external model provider OpenRouter (openrouter), store an API key, and enable external "
      "API calls");
  // Nothing is saved before the yes.
  auto providers = OperatorNode{port_}.call("GET", "/api/providers", owner_);
  EXPECT_EQ(providers.second.dump().find("openrouter"), std::string::npos) << providers.second;
  answer(pending, "allow_once");
  const json status = ended("provider", owner_);
  EXPECT_EQ(status.value("status", ""), "done") << status << node_->output();
  EXPECT_NE(status.dump().find("provider openrouter: saved, API key stored redacted"), std::string::npos)
      << status;

  providers = OperatorNode{port_}.call("GET", "/api/providers", owner_);
  bool saved = false;
  for (const auto& p : providers.second)
    if (p.value("id", "") == "openrouter") {
      saved = true;
      EXPECT_EQ(p.value("api_url", ""), "https://openrouter.ai/api/v1");
      EXPECT_EQ(p.value("has_api_key", false), true) << p;
    }
  EXPECT_TRUE(saved) << providers.second;

  const std::string events = stored_events();
  EXPECT_NE(events.find("\"scope\":\"deterministic_provider_control\""), std::string::npos) << events;
  EXPECT_NE(events.find("\"tool\":\"provider_add\""), std::string::npos) << events;
  EXPECT_EQ(events.find(kKey), std::string::npos) << events;
  EXPECT_EQ(node_->output().find(kKey), std::string::npos) << node_->output();
  // Nor a line that cut it short.
  EXPECT_EQ(node_->output().find(std::string(kKey).substr(0, 12)), std::string::npos) << node_->output();
  // No model request carried the key, and no kernel turn was asked.
  const std::string traffic = lane_traffic();
  EXPECT_EQ(traffic.find(kKey), std::string::npos) << traffic;
  EXPECT_TRUE(lane_.completions().empty());
  for (const auto& row : read_node_column(data_ / "sivora.db", "SELECT value FROM settings"))
    EXPECT_EQ(row.find(kKey), std::string::npos)
        << "no setting (lessons, consent rows) holds the key: " << row;
  // Nor any file the node wrote: its database and journal (sessions, events, messages, memory),
  // the run's notes, the learned skills and lessons beside the data folder.
  for (const auto& entry : fs::recursive_directory_iterator(work_.path())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(read_file_bytes(entry.path()).find(kKey), std::string::npos)
        << entry.path() << " holds the key as typed";
  }

  // The provider's model is then one sentence away, asked as an outward switch.
  start("use openrouter gpt-4o-mini for chat", "external", owner_);
  const json outward = pending_question("model_switch");
  ASSERT_TRUE(outward.is_object()) << node_->output();
  EXPECT_EQ(
      outward["description"],
      "switch chat model lane(s) to external provider model openrouter/gpt-4o-mini; this enables external "
      "API calls");
  answer(outward, "allow_once");
  const json external = ended("external", owner_);
  EXPECT_EQ(external.value("status", ""), "done") << external << node_->output();
  EXPECT_EQ(read_node_column(data_ / "sivora.db",
                             "SELECT value FROM settings WHERE user_id = 1 AND key = 'active_model'"),
            std::vector<std::string>{"openrouter/gpt-4o-mini"});
}

// A node whose chat lane is another than the operator's, so the decisions a run asks reach the
// scripted lane instead of yielding to the chat's one slot.
class OperatorControlSentencesBesideAChatLane : public OperatorControlSentences {
 protected:
  OperatorControlSentencesBesideAChatLane() { extra_env_["SIVO_LLAMA_PORT"] = std::to_string(free_port()); }
};

// On a device with two operator slots the run asks a model whether to split the work among workers
// and reads the request with a model, and its job asks one for its closing line: the key has left
// the text before any of them, which read the placeholder in its place; the run's stored messages
// hold no key, and the provider is saved with the very key typed, sealed.
TEST_F(OperatorControlSentencesBesideAChatLane, AProviderKeyLeavesTheRunsTextBeforeAnyModelRequest) {
  ASSERT_TRUE(write_node_setting(data_ / "sivora.db", 1, "chat_slots", "2"));
  struct Case {
    std::string sentence;
    std::string key;
    std::string id;
  } const cases[] = {
      {std::string("connect to openrouter with key ") + kKey, kKey, "openrouter"},
      {"Connect to GLM with this key glm-Zk42NeverShownKey please", "glm-Zk42NeverShownKey", "glm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sentence);
    const size_t asked_before = lane_.side_requests().size() + lane_.completions().size();
    start(c.sentence, "slots-" + c.id, owner_);
    const json pending = pending_question("provider_add");
    ASSERT_TRUE(pending.is_object()) << node_->output();
    answer(pending, "allow_once");
    const json status = ended("slots-" + c.id, owner_);
    EXPECT_EQ(status.value("status", ""), "done") << status << node_->output();

    std::string asked;
    for (const auto& body : lane_.side_requests()) asked += body.dump() + "\n";
    EXPECT_NE(asked.find("several workers AT THE SAME TIME"), std::string::npos)
        << "the split question was asked: " << node_->output();
    EXPECT_NE(asked.find("FACTS Sivo measured"), std::string::npos) << "the closing line was asked for";
    EXPECT_GT(lane_.side_requests().size() + lane_.completions().size(), asked_before);
    EXPECT_NE(asked.find("[key stored]"), std::string::npos);
    const std::string traffic = lane_traffic();
    const size_t leaked = traffic.find(c.key);
    EXPECT_EQ(leaked, std::string::npos)
        << traffic.substr(leaked == std::string::npos ? 0 : (leaked > 600 ? leaked - 600 : 0), 700);
    for (const auto& row : read_node_column(data_ / "sivora.db", "SELECT content FROM messages"))
      EXPECT_EQ(row.find(c.key), std::string::npos) << "a stored message holds the key: " << row;
    EXPECT_EQ(stored_events().find(c.key), std::string::npos);
    EXPECT_EQ(node_->output().find(c.key), std::string::npos);

    bool saved = false;
    for (const auto& p : OperatorNode{port_}.call("GET", "/api/providers", owner_).second)
      if (p.value("id", "") == c.id) {
        saved = true;
        EXPECT_EQ(p.value("has_api_key", false), true) << p;
      }
    EXPECT_TRUE(saved);
    // The key is kept sealed in the node's key vault, and what opens is the very key typed.
    const auto stored = read_node_column(
        data_ / "sivora.db", "SELECT value FROM settings WHERE user_id = 1 AND key = 'model_providers'");
    ASSERT_EQ(stored.size(), 1u);
    std::string sealed;
    for (const auto& p : json::parse(stored[0], nullptr, false))
      if (p.is_object() && p.value("id", "") == c.id) sealed = p.value("api_key", "");
    EXPECT_TRUE(providers::ProviderKeyVault::is_sealed(sealed)) << stored[0];
    const auto vault = providers::ProviderKeyVault::open(data_);
    ASSERT_TRUE(vault.has_value());
    const auto opened = vault->unseal(sealed);
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    EXPECT_EQ(*opened, c.key);
  }
}

// A provider sentence typed in the chat: on the socket, handed to the operator, and on the stream,
// which answers it in the chat. The key leaves the message as it comes in, so no engine request,
// stored message, journal row for the other devices or history page holds it, only the
// placeholder; the run the socket's message starts still saves the provider on a yes with the very
// key typed, sealed.
TEST_F(OperatorControlSentences, AProviderKeyTypedInTheChatReachesTheSealedStoreOnly) {
  struct Case {
    std::string road;  // "socket", "stream" or "admit"
    std::string sentence;
    std::string key;
    std::string id;  // the provider saved; empty: the chat answers, nothing is saved
  } const cases[] = {
      {"socket", std::string("/operator connect to openrouter with key ") + kKey, kKey, "openrouter"},
      {"stream", "Connect to GLM with this key glm-Zk42TypedInChat please", "glm-Zk42TypedInChat", ""},
      // Admitted first, then streamed by the id the admission gave, as the web page sends a turn.
      {"admit", "connect to anthropic with key sk-ant-Admitted77", "sk-ant-Admitted77", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.road);
    const auto made =
        OperatorNode{port_}.call("POST", "/api/conversations", owner_, json{{"title", c.road}}.dump());
    const int64_t cid = made.second.value("id", int64_t{0});
    ASSERT_GT(cid, 0) << made.second;
    const size_t asked_before = lane_.completions().size() + lane_.side_requests().size();
    std::unique_ptr<http::testing::WebSocketTestClient> socket;
    if (c.road == "socket") {
      auto opened = http::testing::connect_websocket(port_, "/api/chat/ws?token=" + owner_);
      ASSERT_EQ(opened.status, 101) << opened.error;
      socket = std::move(opened.client);
      ASSERT_TRUE(
          socket->send_json(json{{"text", c.sentence}, {"cid", cid}, {"client_message_id", "key-1"}}));
      const json pending = pending_question("provider_add");
      ASSERT_TRUE(pending.is_object()) << node_->output();
      answer(pending, "allow_once");
      json saved;
      wait_until(
          [&] {
            for (const auto& p : OperatorNode{port_}.call("GET", "/api/providers", owner_).second)
              if (p.is_object() && p.value("id", "") == c.id) saved = p;
            return saved.is_object();
          },
          60s);
      ASSERT_TRUE(saved.is_object()) << node_->output();
      EXPECT_EQ(saved.value("has_api_key", false), true) << saved;
    } else {
      json turn = {{"conversation_id", cid}, {"messages", {{{"role", "user"}, {"content", c.sentence}}}}};
      if (c.road == "admit") {
        const auto admitted = OperatorNode{port_}.call(
            "POST", "/api/chat/admit", owner_,
            json{{"conversation_id", cid}, {"content", c.sentence}, {"client_message_id", "admit-1"}}.dump());
        ASSERT_EQ(admitted.first, 200) << admitted.second;
        ASSERT_GT(admitted.second.value("user_message_id", int64_t{0}), 0) << admitted.second;
        turn["user_message_id"] = admitted.second["user_message_id"];
        turn["client_message_id"] = "admit-1";
      }
      const std::string body = turn.dump();
      const auto streamed = http_send(
          port_, "POST", "/api/chat/stream",
          {{"Authorization", "Bearer " + owner_}, {"Content-Type", "application/json"}}, body, 120s);
      ASSERT_TRUE(streamed && streamed->status == 200) << node_->output();
      EXPECT_EQ(streamed->body.find(c.key), std::string::npos) << streamed->body;
    }
    EXPECT_GT(lane_.completions().size() + lane_.side_requests().size(), asked_before)
        << "the engine was asked about the message";

    const std::string traffic = lane_traffic();
    const size_t leaked = traffic.find(c.key);
    EXPECT_EQ(leaked, std::string::npos)
        << traffic.substr(leaked == std::string::npos ? 0 : (leaked > 600 ? leaked - 600 : 0), 700);
    const fs::path db = data_ / "sivora.db";
    for (const auto& row : read_node_column(db, "SELECT content FROM messages"))
      EXPECT_EQ(row.find(c.key), std::string::npos) << "a stored message holds the key: " << row;
    const auto asked_rows = read_node_column(
        db, "SELECT content FROM messages WHERE role = 'user' AND conversation_id = " + std::to_string(cid));
    ASSERT_FALSE(asked_rows.empty());
    EXPECT_NE(asked_rows[0].find("[key stored]"), std::string::npos) << asked_rows[0];
    for (const auto& row : read_node_column(db, "SELECT data FROM sync_log"))
      EXPECT_EQ(row.find(c.key), std::string::npos)
          << "the journal for the other devices holds the key: " << row;
    const auto history =
        OperatorNode{port_}.call("GET", "/api/conversations/" + std::to_string(cid) + "/messages", owner_);
    ASSERT_EQ(history.first, 200);
    EXPECT_EQ(history.second.dump().find(c.key), std::string::npos) << history.second;
    EXPECT_NE(history.second.dump().find("[key stored]"), std::string::npos) << history.second;
    EXPECT_EQ(stored_events().find(c.key), std::string::npos);
    EXPECT_EQ(node_->output().find(c.key), std::string::npos);

    if (c.id.empty()) continue;
    // Sealed in the node's key vault, and what opens is the very key typed.
    const auto stored =
        read_node_column(db, "SELECT value FROM settings WHERE user_id = 1 AND key = 'model_providers'");
    ASSERT_EQ(stored.size(), 1u);
    std::string sealed;
    for (const auto& p : json::parse(stored[0], nullptr, false))
      if (p.is_object() && p.value("id", "") == c.id) sealed = p.value("api_key", "");
    EXPECT_TRUE(providers::ProviderKeyVault::is_sealed(sealed)) << stored[0];
    const auto vault = providers::ProviderKeyVault::open(data_);
    ASSERT_TRUE(vault.has_value());
    const auto opened = vault->unseal(sealed);
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    EXPECT_EQ(*opened, c.key);
  }
}

// The other sentence forms and presets: each is held, saved with the preset's address on a yes, and
// its key is shown to nobody.
TEST_F(OperatorControlSentences, EachProviderSentenceFormSavesItsPresetAddress) {
  struct Case {
    std::string sentence;
    std::string key;
    std::string id;
    std::string api_url;
  } const cases[] = {
      {"add anthropic provider, api key: 'sk-ant-Qx81NeverShownKey'.", "sk-ant-Qx81NeverShownKey",
       "anthropic", "https://api.anthropic.com/v1"},
      {"Connect to GLM with this key glm-Zk42NeverShownKey please", "glm-Zk42NeverShownKey", "glm",
       "https://api.z.ai/api/anthropic/v1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sentence);
    start(c.sentence, "form-" + c.id, owner_);
    const json pending = pending_question("provider_add");
    ASSERT_TRUE(pending.is_object()) << node_->output();
    answer(pending, "allow_once");
    const json status = ended("form-" + c.id, owner_);
    EXPECT_EQ(status.value("status", ""), "done") << status << node_->output();
    const auto providers = OperatorNode{port_}.call("GET", "/api/providers", owner_);
    bool saved = false;
    for (const auto& p : providers.second)
      if (p.value("id", "") == c.id) {
        saved = true;
        EXPECT_EQ(p.value("api_url", ""), c.api_url) << p;
        EXPECT_EQ(p.value("has_api_key", false), true) << p;
      }
    EXPECT_TRUE(saved) << providers.second;
    EXPECT_EQ(stored_events().find(c.key), std::string::npos);
    EXPECT_EQ(node_->output().find(c.key), std::string::npos);
    EXPECT_EQ(lane_traffic().find(c.key), std::string::npos);
  }
}

// A provider sentence posted as an operator task, queued as a job or started as a named session:
// the key leaves the task before the job is written, so neither the job's status, its events, the
// node's files nor its log hold it; the run still saves the provider on a yes with the very key
// posted, sealed.
TEST_F(OperatorControlSentences, AProviderKeyPostedAsAnOperatorTaskReachesTheSealedStoreOnly) {
  struct Case {
    std::string session;  // empty: the default queue, followed by its job id
    std::string sentence;
    std::string key;
    std::string id;
  } const cases[] = {
      {"", "connect to openrouter with key sk-or-v1-Jq3PostedAsATask90", "sk-or-v1-Jq3PostedAsATask90",
       "openrouter"},
      {"posted-glm", "Connect to GLM with this key glm-Wv5PostedAsATask please", "glm-Wv5PostedAsATask", "glm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sentence);
    json task = {{"task", c.sentence}, {"model", "scripted.gguf"}};
    if (!c.session.empty()) task["session_id"] = c.session;
    const auto posted = OperatorNode{port_}.call("POST", "/api/operator", owner_, task.dump());
    ASSERT_EQ(posted.first, 200) << posted.second;
    const std::string status_path =
        c.session.empty() ? "/api/operator/status?job=" + std::to_string(posted.second.value("job_id", int64_t{0}))
                          : "/api/operator/status?session_id=" + c.session;
    const json pending = pending_question("provider_add");
    ASSERT_TRUE(pending.is_object()) << node_->output();
    EXPECT_EQ(OperatorNode{port_}.call("GET", status_path, owner_).second.dump().find(c.key), std::string::npos)
        << "the job's status shows the key while it waits";
    answer(pending, "allow_once");
    json status;
    wait_until(
        [&] {
          status = OperatorNode{port_}.call("GET", status_path, owner_).second;
          const std::string s = status.is_object() ? status.value("status", "") : "";
          return !s.empty() && s != "running" && s != "started" && s != "queued";
        },
        90s);
    EXPECT_EQ(status.value("status", ""), "done") << status << node_->output();
    EXPECT_EQ(status.dump().find(c.key), std::string::npos) << status;
    EXPECT_NE(status.dump().find("[key stored]"), std::string::npos) << status;

    EXPECT_EQ(files_holding(c.key), std::vector<std::string>{}) << "a file the node wrote holds the key";
    EXPECT_EQ(stored_events().find(c.key), std::string::npos);
    EXPECT_EQ(node_->output().find(c.key), std::string::npos);
    EXPECT_EQ(lane_traffic().find(c.key), std::string::npos);
    EXPECT_EQ(opened_sealed_key(c.id), c.key) << "the provider is saved sealed with the key posted";
  }
}

// The completions route of the node's own apps: the key of a provider sentence leaves the request's
// messages before a command, the model or the log reads them; the model reads the placeholder.
TEST_F(OperatorControlSentences, AProviderKeyInACompletionRequestReachesNoModelAndNoLog) {
  const std::string key = "sk-ant-Ty6AskedForACompletion";
  const size_t asked_before = lane_.completions().size() + lane_.side_requests().size();
  const auto answered = OperatorNode{port_}.call(
      "POST", "/api/chat", owner_,
      json{{"model", "scripted.gguf"},
           {"messages",
            {{{"role", "user"}, {"content", "hello"}},
             {{"role", "assistant"}, {"content", "hello, how can I help?"}},
             {{"role", "user"}, {"content", "connect to anthropic with key " + key}}}}}
          .dump());
  ASSERT_EQ(answered.first, 200) << answered.second;
  EXPECT_EQ(answered.second.dump().find(key), std::string::npos) << answered.second;
  ASSERT_TRUE(wait_until([&] { return lane_.completions().size() + lane_.side_requests().size() > asked_before; },
                         30s))
      << node_->output();
  const std::string traffic = lane_traffic();
  EXPECT_EQ(traffic.find(key), std::string::npos) << traffic;
  EXPECT_NE(traffic.find("connect to anthropic with key [key stored]"), std::string::npos) << traffic;
  EXPECT_EQ(node_->output().find(key), std::string::npos);
  EXPECT_EQ(files_holding(key), std::vector<std::string>{});
}

TEST_F(OperatorControlSentences, AQuestionAboutAProviderTakesNoRoute) {
  start(std::string("should I connect to openrouter with key ") + kKey + "?", "question", owner_);
  // The question goes on to the ordinary run: its model is asked, and nothing is saved or held.
  ASSERT_TRUE(wait_until([&] { return !lane_.completions().empty(); }, 60s)) << node_->output();
  EXPECT_EQ(node_->output().find("deterministic_provider_control"), std::string::npos);
  EXPECT_EQ(node_->output().find("deterministic_model_control"), std::string::npos);
  EXPECT_TRUE(read_node_column(data_ / "sivora.db",
                               "SELECT value FROM settings WHERE user_id = 1 AND key = 'op_approval_pending'")
                  .empty());
  EXPECT_EQ(OperatorNode{port_}.call("POST", "/api/operator/sessions/question/cancel", owner_).first, 200);
}

TEST_F(OperatorControlSentences, AModelSentenceSwitchesAfterConsentAndAStoreModelDownloadsOnlyAfterConsent) {
  start("switch the chat model to scripted", "switch", owner_);
  const json asked = pending_question("model_switch");
  ASSERT_TRUE(asked.is_object()) << node_->output();
  EXPECT_EQ(asked["description"], "switch chat model lane(s) to scripted.gguf");
  answer(asked, "allow_once");
  const json switched = ended("switch", owner_);
  EXPECT_EQ(switched.value("status", ""), "done") << switched << node_->output();
  EXPECT_TRUE(node_->output().find("[operator] DISPATCH -> deterministic_model_control: target=chat "
                                   "model_ref=scripted allow_external=false") != std::string::npos)
      << node_->output();
  // The switch is the one the Models page makes: the chat's model setting and the CEO agent.
  EXPECT_EQ(read_node_column(data_ / "sivora.db",
                             "SELECT value FROM settings WHERE user_id = 1 AND key = 'active_model'"),
            std::vector<std::string>{"scripted.gguf"});

  // A model not installed is found in the store; its download waits for a yes naming it and its size.
  start("switch the chat model to tinychat-1b", "store-no", owner_);
  const json refused = pending_question("model_download");
  ASSERT_TRUE(refused.is_object()) << node_->output();
  const std::string what = refused.value("description", "");
  EXPECT_TRUE(what.starts_with("download model tester/tinychat-1b-GGUF (")) << what;
  EXPECT_NE(what.find("GB)"), std::string::npos) << what;
  answer(refused, "deny");
  const json denied = ended("store-no", owner_);
  EXPECT_NE(denied.value("status", ""), "done") << denied;
  EXPECT_NE(denied.dump().find("[model_download] BLOCKED: you denied approval to download model"),
            std::string::npos)
      << denied;
  EXPECT_TRUE(hub_.cdn_requests().empty()) << "nothing was downloaded on a no";

  start("switch the chat model to tinychat-1b", "store-yes", owner_);
  const json allowed = pending_question("model_download");
  ASSERT_TRUE(allowed.is_object()) << node_->output();
  answer(allowed, "allow_once");
  const json started = ended("store-yes", owner_);
  EXPECT_EQ(started.value("status", ""), "done") << started << node_->output();
  EXPECT_NE(started.dump().find("tinychat-1b: not installed"), std::string::npos) << started;
  EXPECT_TRUE(wait_until([&] { return !hub_.cdn_requests().empty(); }, 30s)) << node_->output();
}

// Another account hands its operator work over in the chat (the operator's route is the owner's).
TEST_F(OperatorControlSentences, ASubAccountCannotSwitchTheDevicesModelsOrAddAProvider) {
  for (const std::string& task : {std::string("switch the chat model to scripted"),
                                  std::string("connect to openrouter with key ") + kKey}) {
    SCOPED_TRACE(task);
    const auto made =
        OperatorNode{port_}.call("POST", "/api/conversations", guest_, json{{"title", "models"}}.dump());
    const int64_t conversation = made.second.value("id", int64_t{0});
    ASSERT_GT(conversation, 0) << made.second;
    auto opened = http::testing::connect_websocket(port_, "/api/chat/ws?token=" + guest_);
    ASSERT_EQ(opened.status, 101) << opened.error;
    ASSERT_TRUE(opened.client->send_json(
        json{{"text", "/operator " + task}, {"cid", conversation}, {"client_message_id", "m-1"}}));
    json done;
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<json> event = opened.client->read_json(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!event) break;
      if (event->value("type", "") == "done") {
        done = *event;
        break;
      }
    }
    ASSERT_TRUE(done.is_object()) << node_->output();
    EXPECT_NE(done.dump().find("only the device's owner can do it"), std::string::npos) << done;
  }
  EXPECT_NE(node_->output().find("model or provider control refused for account"), std::string::npos);
  EXPECT_TRUE(
      read_node_column(data_ / "sivora.db", "SELECT value FROM settings WHERE key = 'op_approval_pending'")
          .empty());
  EXPECT_TRUE(read_node_column(data_ / "sivora.db",
                               "SELECT value FROM settings WHERE user_id = 1 AND key = 'active_model'")
                  .empty());
  EXPECT_EQ(OperatorNode{port_}.call("GET", "/api/providers", owner_).second.dump().find("openrouter"),
            std::string::npos);
  EXPECT_EQ(node_->output().find(kKey), std::string::npos);
}

}  // namespace
}  // namespace sivo::e2e
