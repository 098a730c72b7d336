// One of the person's devices driving another across a real network (each node in a network
// namespace of its own): B's owner sends an app action to A; A applies it on the owner's chat page
// (real Chromium in A's namespace) only once A's owner allowed B that action, the page asks its
// person before opening an address, and both devices keep an audit row of each command. And a
// prompt answered by another device's model, which hears only the prompt.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/testing/stub_http_server.h"
#include "http/testing/websocket_test_client.h"
#include "mesh_network.h"
#include "node_harness.h"

namespace sivo::e2e::mesh_commands {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr uint16_t kPort = 18000;

struct Node {
  std::string ns;
  TempDir dir;
  std::unique_ptr<NodeProcess> process;
  std::string key;
  std::string id;
  std::filesystem::path db() const { return dir.path() / "data" / "sivora.db"; }
};

std::unique_ptr<Node> start_node(const MeshNetwork& net, int index, uint16_t lane = 0) {
  auto node = std::make_unique<Node>();
  node->ns = net.ns(index);
  const auto data = node->dir.path() / "data";
  std::filesystem::create_directories(data);
  InNamespace inside(node->ns);
  if (!inside.ok()) return nullptr;
  node->process = std::make_unique<NodeProcess>(
      headless_node_env(data, kPort, lane,
                        {{"SIVO_BIND_LAN", "1"},
                         {"SIVO_DEVICE_NAME", "node" + std::to_string(index)},
                         {"SIVO_APP_CONTROL_ACK_MS", "4000"},
                         {"SIVO_MESH_COMMAND_ASK_SECS", "20"}}),
      node->dir.path());
  if (!node->process->wait_for_line("[Sivo Server] Headless node running", 30s)) return nullptr;
  node->key = read_local_key(data);
  node->id = read_file_bytes(data / "device_id");
  while (!node->id.empty() && std::isspace(static_cast<unsigned char>(node->id.back()))) node->id.pop_back();
  return node;
}

struct Reply {
  int status = 0;
  json body;
};

// A request of the node's own user on its machine (the local key), or with a bearer token.
Reply call(const Node& node, const std::string& method, const std::string& path, const json& body = nullptr,
           const std::string& bearer = "") {
  InNamespace inside(node.ns);
  std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
  if (bearer.empty())
    headers.emplace_back("x-sivo-local-key", node.key);
  else
    headers.emplace_back("Authorization", "Bearer " + bearer);
  auto reply = http_send(kPort, method, path, headers, body.is_null() ? "" : body.dump(), 60s);
  if (!reply) return {};
  return {reply->status, json::parse(reply->body, nullptr, false)};
}

// `joiner` types the code `holder` shows: the joiner then holds a token of the holder's.
bool pair(const MeshNetwork& net, const Node& holder, int holder_index, const Node& joiner) {
  const Reply code = call(holder, "POST", "/api/mesh/pair/generate", json::object());
  if (!code.body.is_object() || !code.body["code"].is_string()) return false;
  return call(joiner, "POST", "/api/mesh/pair/connect",
              json{{"code", code.body["code"]}, {"endpoint", net.base_url(holder_index, kPort)}})
      .body.value("ok", false);
}

// The node's audit rows of commands between devices: "action | where | receipt", oldest first.
std::vector<std::string> command_audit(const Node& node) {
  return read_node_column(node.db(),
                          "SELECT tool_name || ' | ' || args_summary || ' | ' || result FROM audit_log "
                          "WHERE agent_id = 'mesh_command' ORDER BY id");
}

// Runs one of the page checks (a node script in tests/e2e) in the node's namespace with its
// settings; the JSON line it printed last (discarded when there is none), and everything it printed.
std::pair<json, std::string> page_check(const Node& node, const std::string& script_name, const json& config) {
  const auto script = std::filesystem::path(SIVO_SOURCE_DIR) / "tests" / "e2e" / script_name;
  const std::string out = command_output("ip netns exec " + shell_quoted(node.ns) + " node " +
                                         shell_quoted(script.string()) + " " + shell_quoted(config.dump()) + " 2>&1");
  const size_t last = out.find_last_of('\n', out.size() >= 2 ? out.size() - 2 : 0);
  return {json::parse(last == std::string::npos ? out : out.substr(last + 1), nullptr, false), out};
}

class MeshCommands : public ::testing::Test {
 protected:
  void TearDown() override {
    nodes.clear();  // the nodes stop before their namespaces go
    net.reset();
  }
  std::unique_ptr<MeshNetwork> net;
  std::vector<std::unique_ptr<Node>> nodes;
};

// The chat page loads in Chromium inside a node's namespace. A device still coming up there (its
// carrier reported late, its IPv6 link-local address added after it) is a network change to
// Chromium, which fails the page's requests under way with net::ERR_NETWORK_CHANGED: one lost
// module and the page never runs its script. So each device the network makes has settled when
// the network is handed over: carrier up, its link-local address in place and none tentative.
TEST(MeshNetworkSetUp, EveryDeviceOfANodeHasSettledWhenTheNetworkIsHandedOver) {
  MeshNetwork net(2);
  ASSERT_EQ(net.failure(), "");
  ASSERT_TRUE(net.add_node_address(1, "100.101.7.9")) << net.failure();
  const std::vector<std::pair<std::string, std::string>> devices = {
      {net.ns(0), "eth0"}, {net.ns(1), "eth0"}, {net.ns(1), "ts0"}, {net.ns(1), "ts0peer"}};
  for (const auto& [ns, device] : devices) {
    const std::string in = "ip -n " + shell_quoted(ns) + " ";
    const std::string link = command_output(in + "link show dev " + device);
    EXPECT_NE(link.find("state UP"), std::string::npos) << ns << " " << link;
    EXPECT_EQ(link.find("NO-CARRIER"), std::string::npos) << ns << " " << link;
    // Without IPv6 (a machine that turned it off) there is no link-local address to wait for.
    if (!command_output("ip netns exec " + shell_quoted(ns) + " cat /proc/sys/net/ipv6/conf/" + device +
                        "/disable_ipv6")
             .starts_with("0"))
      continue;
    const std::string addresses = command_output(in + "-6 addr show dev " + device);
    EXPECT_NE(addresses.find("inet6 fe80:"), std::string::npos) << ns << " " << addresses;
    EXPECT_EQ(addresses.find("tentative"), std::string::npos) << ns << " " << addresses;
  }
}

TEST_F(MeshCommands, AnActionFromAPairedDeviceIsAppliedOnlyAsTheOwnerAllowedAndBothSidesAuditIt) {
  net = std::make_unique<MeshNetwork>(2);
  ASSERT_EQ(net->failure(), "");
  for (int i = 0; i < 2; ++i) {
    nodes.push_back(start_node(*net, i));
    ASSERT_NE(nodes.back(), nullptr) << "node " << i << " did not start";
  }
  Node& a = *nodes[0];
  Node& b = *nodes[1];
  ASSERT_TRUE(pair(*net, a, 0, b));  // B holds a token of A's
  const std::string token_for_a =
      read_node_column(b.db(), "SELECT value FROM settings WHERE key = 'peer_token_" + a.id + "'").at(0);
  const json theme = {{"action", "app_set_theme"}, {"params", {{"theme", "dark"}}}, {"device_id", "node0"}};

  // Nothing is allowed until A's owner says so.
  const Reply refused = call(b, "POST", "/api/mesh/command", theme);
  EXPECT_EQ(refused.status, 409) << refused.body.dump() << a.process->output();
  EXPECT_EQ(refused.body.value("receipt", ""), "rejected");
  EXPECT_EQ(refused.body.value("device", ""), "node0");
  EXPECT_EQ(refused.body["answer"].value("reason", ""), "not_allowed") << refused.body.dump();

  // Only A's owner changes what B may do; B's token for A changes nothing, nor runs a command
  // without a peer credential, nor answers for A's windows.
  EXPECT_EQ(call(a, "POST", "/api/mesh/command/allowed", {{"device_id", b.id}, {"actions", {"app_set_theme"}}},
                 token_for_a)
                .status,
            401);
  EXPECT_EQ(call(a, "POST", "/api/mesh/command/run", {{"action", "app_set_theme"}, {"params", {{"theme", "dark"}}}},
                 "not-a-token")
                .status,
            401);
  EXPECT_EQ(call(a, "POST", "/api/app_control_result", {{"request_id", "ac-1"}, {"phase", "claim"}}, token_for_a)
                .status,
            401);
  const Reply bad = call(a, "POST", "/api/mesh/command/allowed", {{"device_id", b.id}, {"actions", {"rm -rf"}}});
  EXPECT_EQ(bad.status, 400) << bad.body.dump();
  const Reply allowed = call(a, "POST", "/api/mesh/command/allowed",
                             {{"device_id", b.id}, {"actions", {"app_set_theme", "app_navigate", "app_create_agent", "app_set_model"}}});
  ASSERT_EQ(allowed.status, 200) << allowed.body.dump();
  EXPECT_EQ(call(a, "GET", "/api/mesh/command/allowed").body["devices"][b.id],
            (json{"app_set_theme", "app_navigate", "app_create_agent", "app_set_model"}));
  // What A's owner allowed stays on A: the change feed B pulls does not carry it.
  const Reply feed = call(a, "GET", "/api/sync/pull?since=0", nullptr, token_for_a);
  ASSERT_EQ(feed.body.value("ok", false), true) << feed.body.dump();
  EXPECT_EQ(feed.body.dump().find("mesh_command_allowed"), std::string::npos);

  // With only another account's window open on A there is nobody to apply it: the frame goes to
  // the owner's windows alone.
  TwoAccountTokens accounts;
  {
    InNamespace inside(a.ns);
    accounts = sign_in_owner_and_guest(kPort, a.process->output());
  }
  ASSERT_FALSE(accounts.guest.empty());
  {
    InNamespace inside(a.ns);
    auto guest_window = http::testing::connect_websocket(kPort, "/api/chat/ws?token=" + accounts.guest);
    ASSERT_EQ(guest_window.status, 101) << guest_window.error;
    const Reply no_window = call(b, "POST", "/api/mesh/command", theme);
    EXPECT_EQ(no_window.status, 409);
    EXPECT_EQ(no_window.body["answer"].value("reason", ""), "no_window") << no_window.body.dump();
    bool framed = false;
    for (int i = 0; i < 4 && !framed; ++i)
      if (auto event = guest_window.client->read_json(250ms))
        framed = event->is_object() && event->value("type", "") == "action";
    EXPECT_FALSE(framed) << "another account's window saw the command";
  }
  // An action A's owner did not allow B stays refused.
  const Reply accent = call(b, "POST", "/api/mesh/command",
                            {{"action", "app_set_accent"}, {"params", {{"color", "teal"}}}, {"device", "node0"}});
  EXPECT_EQ(accent.status, 409);
  EXPECT_EQ(accent.body["answer"].value("reason", ""), "not_allowed") << accent.body.dump();
  // A name B sends for itself is its own to choose: claiming to be A changes nothing the audit says.
  const Reply claimed = call(a, "POST", "/api/mesh/command/run",
                             {{"action", "app_set_accent"}, {"params", {{"color", "teal"}}}, {"origin_device_name", "node0"}},
                             token_for_a);
  EXPECT_EQ(claimed.body.value("receipt", ""), "rejected") << claimed.body.dump();
  // Refusals made on B itself: no device of that name, arguments the action refuses.
  const Reply nobody = call(b, "POST", "/api/mesh/command", {{"action", "app_set_theme"},
                                                             {"params", {{"theme", "dark"}}},
                                                             {"device_id", "kitchen tablet"}});
  EXPECT_EQ(nobody.body.value("reason", ""), "no_such_device") << nobody.body.dump();
  const Reply capital = call(b, "POST", "/api/mesh/command",
                             {{"action", "app_set_theme"}, {"params", {{"theme", "Dark"}}}, {"device_id", "node0"}});
  EXPECT_EQ(capital.body.value("reason", ""), "bad_arguments") << capital.body.dump();
  // B's own name, or a present device_id that is no text (it hides "device"), is applied on B
  // itself and never forwarded: no window of B's listens.
  for (const json& here : {json{{"device_id", "node1"}}, json{{"device_id", nullptr}, {"device", "node0"}}}) {
    json body = {{"action", "app_set_theme"}, {"params", {{"theme", "dark"}}}};
    body.update(here);
    const Reply local = call(b, "POST", "/api/mesh/command", body);
    EXPECT_EQ(local.status, 409) << local.body.dump();
    EXPECT_EQ(local.body.value("reason", ""), "no_window") << local.body.dump();
    EXPECT_EQ(local.body.value("device", ""), "node1") << local.body.dump();
    EXPECT_FALSE(local.body.contains("answer")) << local.body.dump();
  }

  // A's chat page in Chromium, in A's namespace, takes B's commands.
  const std::string sign_in = sign_in_key(a.process->output());
  ASSERT_FALSE(sign_in.empty());
  const json config = {{"base", "http://127.0.0.1:" + std::to_string(kPort)},
                       {"key", sign_in},
                       {"peerNs", b.ns},
                       {"peerKey", b.key},
                       {"target", "node0"}};
  const auto [seen, out] = page_check(a, "mesh_command_page_check.mjs", config);
  ASSERT_TRUE(seen.is_object()) << out;
  EXPECT_FALSE(seen.contains("error")) << seen.dump() << a.process->output();
  EXPECT_EQ(seen["problems"], json::array()) << seen.dump();
  EXPECT_EQ(seen.value("themeBefore", ""), "light");
  EXPECT_EQ(seen.value("theme", ""), "dark");
  const json& applied = seen["theme_command"];
  EXPECT_EQ(applied.value("status", 0), 200) << applied.dump();
  EXPECT_EQ(applied["answer"].value("receipt", ""), "completed") << applied.dump();
  EXPECT_EQ(applied["answer"]["answer"].value("state_version", ""), "theme=dark") << applied.dump();
  EXPECT_EQ(applied["answer"]["answer"].value("device", ""), "node0");
  // The address was asked about, named B as the sender, and was not opened; the agent was asked
  // about and made, by A's own route, as A's owner.
  EXPECT_EQ(seen["questions"], (json{"node1 asks this window to open https://example.org/. Allow it?",
                                     "node1 asks this window to create the agent Ada. Allow it?",
                                     "node1 asks this window to switch the chat model to remote/helper-model. "
                                     "Allow it?"}))
      << seen.dump();
  const json& asked = seen["navigate_command"];
  EXPECT_EQ(asked["answer"].value("receipt", ""), "failed") << asked.dump();
  EXPECT_EQ(asked["answer"]["answer"].value("reason", ""), "the person at this window said no") << asked.dump();
  EXPECT_EQ(seen.value("pages", 0), 1) << "no tab was opened";
  const json& agent = seen["agent_command"];
  EXPECT_EQ(agent["answer"].value("receipt", ""), "completed") << agent.dump();
  const std::string made = agent["answer"]["answer"].value("state_version", "");
  EXPECT_TRUE(made.starts_with("agent=")) << agent.dump();
  bool listed = false;
  for (const json& listed_agent : call(a, "GET", "/api/agents").body)
    listed = listed || (listed_agent.value("name", "") == "Ada" && "agent=" + listed_agent.value("id", "") == made);
  EXPECT_TRUE(listed) << call(a, "GET", "/api/agents").body.dump();
  const json& model = seen["model_command"];
  EXPECT_EQ(model["answer"].value("receipt", ""), "completed") << model.dump();
  EXPECT_EQ(model["answer"]["answer"].value("state_version", ""), "model=remote/helper-model") << model.dump();
  EXPECT_EQ(read_node_column(a.db(), "SELECT value FROM settings WHERE key = 'active_model'"),
            std::vector<std::string>{"remote/helper-model"});

  // Each side names the other by its device id and the node key it showed at the pairing.
  const auto key_of = [](const Node& at, const Node& peer) {
    return read_node_column(at.db(), "SELECT value FROM settings WHERE key = 'peer_node_id_" + peer.id + "'").at(0);
  };
  const std::string b_named = b.id + " key " + key_of(a, b);
  const std::string from_b = "from " + b_named;
  EXPECT_EQ(command_audit(a), (std::vector<std::string>{
                                  "app_set_theme | " + from_b + " | rejected",
                                  "allow | for " + b_named + " | app_set_theme,app_navigate,app_create_agent,app_set_model",
                                  "app_set_theme | " + from_b + " | rejected",
                                  "app_set_accent | " + from_b + " | rejected",
                                  "app_set_accent | " + from_b + " | rejected",
                                  "app_set_theme | " + from_b + " | completed",
                                  "app_navigate | " + from_b + " | failed",
                                  "app_create_agent | " + from_b + " | completed",
                                  "app_set_model | " + from_b + " | completed",
                              }));
  const std::string to_a = "to " + a.id + " key " + key_of(b, a);
  EXPECT_EQ(command_audit(b), (std::vector<std::string>{
                                  "app_set_theme | " + to_a + " | rejected",
                                  "app_set_theme | " + to_a + " | rejected",
                                  "app_set_accent | " + to_a + " | rejected",
                                  "app_set_theme | here | rejected",
                                  "app_set_theme | here | rejected",
                                  "app_set_theme | " + to_a + " | completed",
                                  "app_navigate | " + to_a + " | failed",
                                  "app_create_agent | " + to_a + " | completed",
                                  "app_set_model | " + to_a + " | completed",
                              }));
}

// A chat lane that keeps the bodies it was asked and answers each with a fixed sentence, or with
// a failure once told to.
struct RecordingLane {
  explicit RecordingLane(std::string reply) : reply(std::move(reply)) {}
  std::string reply;
  std::mutex mutex;
  std::vector<json> asked;
  bool failing = false;

  // The bodies that carry `text` (the node's own warm-up calls carry none of a test's prompts).
  std::vector<json> asked_with(const std::string& text) {
    std::lock_guard lock(mutex);
    std::vector<json> found;
    for (const json& body : asked)
      if (body.dump().find(text) != std::string::npos) found.push_back(body);
    return found;
  }

  testing::StubHttpServer::Handler handler() {
    return [this](const testing::StubRequest& request, testing::StubConnection& c) {
      if (request.method != "POST") {
        c.send_response(200, "application/json", R"({"status":"ok","data":[{"id":"standin.gguf"}]})");
        return;
      }
      bool fail = false;
      {
        std::lock_guard lock(mutex);
        asked.push_back(json::parse(request.body, nullptr, false));
        fail = failing;
      }
      if (fail) {
        c.send_response(500, "application/json", R"({"error":{"message":"out of memory"}})");
        return;
      }
      c.send_response(
          200, "application/json",
          json{{"choices", {{{"message", {{"role", "assistant"}, {"content", reply}}}}}}}.dump());
    };
  }
};

TEST_F(MeshCommands, APromptIsAnsweredByAPairedDevicesModelWhichHearsOnlyThePrompt) {
  net = std::make_unique<MeshNetwork>(2);
  ASSERT_EQ(net->failure(), "");
  RecordingLane recorded("Answered on node1.");
  RecordingLane own("Answered on node0.");
  // Declared after the lanes they serve, so they stop first.
  std::unique_ptr<testing::StubHttpServer> lane;
  std::unique_ptr<testing::StubHttpServer> own_lane;
  {
    InNamespace inside(net->ns(1));
    ASSERT_TRUE(inside.ok());
    lane = std::make_unique<testing::StubHttpServer>(recorded.handler());
  }
  {
    InNamespace inside(net->ns(0));
    ASSERT_TRUE(inside.ok());
    own_lane = std::make_unique<testing::StubHttpServer>(own.handler());
  }
  nodes.push_back(start_node(*net, 0, own_lane->port()));
  nodes.push_back(start_node(*net, 1, lane->port()));
  ASSERT_NE(nodes[0], nullptr);
  ASSERT_NE(nodes[1], nullptr);
  Node& a = *nodes[0];
  Node& b = *nodes[1];
  ASSERT_TRUE(pair(*net, b, 1, a));  // A holds a token of B's

  const Reply answered = call(a, "POST", "/api/mesh/request-gpu", {{"device_id", b.id}, {"prompt", "say hello"}});
  ASSERT_EQ(answered.status, 200);
  EXPECT_EQ(answered.body.value("ok", false), true) << answered.body.dump() << b.process->output();
  EXPECT_EQ(answered.body.value("device_id", ""), b.id);
  EXPECT_EQ(answered.body.value("endpoint", ""), net->base_url(1, kPort));
  EXPECT_EQ(answered.body["response"]["choices"][0]["message"].value("content", ""), "Answered on node1.")
      << answered.body.dump();
  // B's model read the prompt alone: no instructions, memory or tools of B's were added.
  const std::vector<json> hello = recorded.asked_with("say hello");
  ASSERT_EQ(hello.size(), 1u);
  EXPECT_EQ(hello[0]["messages"], (json{{{"role", "user"}, {"content", "say hello"}}})) << hello[0].dump();
  EXPECT_FALSE(hello[0].contains("tools")) << hello[0].dump();
  // A chat command from another device is no command here: B's model reads it as text.
  const Reply note = call(a, "POST", "/api/mesh/request-gpu", {{"device_id", b.id}, {"prompt", "/note buy milk"}});
  EXPECT_EQ(note.body.value("ok", false), true) << note.body.dump();
  const std::vector<json> noted = recorded.asked_with("/note buy milk");
  ASSERT_EQ(noted.size(), 1u);
  EXPECT_EQ(noted[0]["messages"], (json{{{"role", "user"}, {"content", "/note buy milk"}}}));
  {
    std::lock_guard lock(recorded.mutex);
    recorded.failing = true;
  }
  // This device's own id is answered by its own main lane, with the reply text alone.
  const Reply here = call(a, "POST", "/api/mesh/request-gpu",
                          {{"device_id", a.id}, {"prompt", "and you?"}, {"model", "standin.gguf"}});
  EXPECT_EQ(here.body, (json{{"ok", true}, {"response", "Answered on node0."}, {"device_id", a.id}})) << here.body.dump();
  const std::vector<json> mine = own.asked_with("and you?");
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0], (json{{"model", "standin.gguf"},
                           {"messages", {{{"role", "user"}, {"content", "and you?"}}}},
                           {"stream", false},
                           {"think", false}}));

  // B's model failing is told as a failure, with B's words.
  const Reply failed = call(a, "POST", "/api/mesh/request-gpu", {{"device_id", b.id}, {"prompt", "again"}});
  EXPECT_EQ(failed.body.value("ok", true), false) << failed.body.dump();
  EXPECT_NE(failed.body.value("error", "").find("peer error: "), std::string::npos) << failed.body.dump();
  EXPECT_EQ(failed.body["response"].value("ok", true), false) << failed.body.dump();

  const Reply unknown = call(a, "POST", "/api/mesh/request-gpu", {{"device_id", "dev-elsewhere"}, {"prompt", "hi"}});
  EXPECT_EQ(unknown.body.value("error", ""), "device dev-elsewhere not found in mesh or discovery");
  const Reply missing = call(a, "POST", "/api/mesh/request-gpu", {{"device_id", b.id}});
  EXPECT_EQ(missing.body.value("error", ""), "device_id and prompt are required");
  // B's own client tells B it runs on its battery at 35 %; once A's mesh status has asked B, A no
  // longer asks B's model.
  ASSERT_EQ(call(b, "GET", "/api/interaction/phone-policy?battery_pct=35&plugged=0").status, 200);
  json status;
  ASSERT_TRUE(wait_until(
      [&] {
        status = call(a, "GET", "/api/mesh/status").body;
        return status.value("probed", false) && status["peers"].is_array() && !status["peers"].empty() &&
               status["peers"][0].contains("power") && status["peers"][0]["power"].is_object();
      },
      30s))
      << status.dump();
  EXPECT_EQ(status["peers"][0]["power"].value("plugged", true), false) << status.dump();
  const Reply low = call(a, "POST", "/api/mesh/request-gpu", {{"device_id", b.id}, {"prompt", "on battery?"}});
  EXPECT_EQ(low.body.value("refused", false), true) << low.body.dump();
  EXPECT_EQ(low.body.value("error", ""), "running on its own battery, down to 35%") << low.body.dump();
  EXPECT_TRUE(recorded.asked_with("on battery?").empty()) << "B's model was not asked";
  // The node's output reaches the test through a reader a moment after the answer does.
  EXPECT_TRUE(a.process->wait_for_line("[Mesh] not asking " + b.id + " to run a model call: ", 10s))
      << a.process->output();

  // Without a credential nobody asks B's model through A.
  EXPECT_EQ(call(a, "POST", "/api/mesh/request-gpu", {{"device_id", b.id}, {"prompt", "hi"}}, "nope").status, 401);
}

// A chat lane that reads each message as the person asking for an ability: "open the health page"
// is this window's own address to open, a message naming node1 asks node1 to open one; it writes
// the closing sentence of a reported run, answers a turn with one short line and keeps every
// request it was sent.
struct DeviceReadingLane {
  std::mutex mutex;
  std::vector<json> asked;

  // The user text of each request whose system prompt holds `words`.
  std::vector<std::string> users_of(const std::string& words) {
    std::lock_guard lock(mutex);
    std::vector<std::string> found;
    for (const json& body : asked) {
      if (!body.contains("messages") || !body["messages"].is_array() || body["messages"].size() < 2) continue;
      if (body["messages"][0].value("content", "").find(words) == std::string::npos) continue;
      found.push_back(body["messages"].back().value("content", ""));
    }
    return found;
  }

  static json reading_for(const std::string& person) {
    json reading = {{"makes_media", "none"},       {"asks_about_this_machine", false},
                    {"work_kind", "conversation"}, {"device_action", nullptr},
                    {"device_target", nullptr},    {"device_argument", nullptr}};
    if (person.find("on node1") != std::string::npos) {
      reading["device_action"] = "open_url";
      reading["device_target"] = "node1";
      reading["device_argument"] = "https://example.org/";
    } else if (person.find("open the health page") != std::string::npos) {
      reading["device_action"] = "open_url";
      reading["device_argument"] = "http://127.0.0.1:" + std::to_string(kPort) + "/health";
    }
    return reading;
  }

  testing::StubHttpServer::Handler handler() {
    return [this](const testing::StubRequest& request, testing::StubConnection& c) {
      if (request.method != "POST" || request.target != "/v1/chat/completions") {
        c.send_response(200, "application/json", R"({"status":"ok","data":[{"id":"standin.gguf"}]})");
        return;
      }
      const json body = json::parse(request.body, nullptr, false);
      {
        std::lock_guard lock(mutex);
        asked.push_back(body);
      }
      const auto answer = [&c](const std::string& content) {
        c.send_response(
            200, "application/json",
            json{{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}}.dump());
      };
      const std::string system =
          body.contains("messages") && body["messages"].is_array() && !body["messages"].empty()
              ? body["messages"][0].value("content", "")
              : "";
      const std::string person = body.contains("messages") && body["messages"].is_array() &&
                                         !body["messages"].empty()
                                     ? body["messages"].back().value("content", "")
                                     : "";
      if (system.find("Their device just carried out what they asked") != std::string::npos) {
        answer(R"({"said":"The health page is open."})");
      } else if (system.starts_with("You read ONE message from a person") ||
                 request.body.find("phone_read") != std::string::npos) {
        answer(reading_for(person).dump());
      } else if (body.value("stream", false)) {
        c.send_head(200, "text/event-stream");
        c.send("data: " + json{{"choices", {{{"delta", {{"content", "On it."}}}}}}}.dump() + "\n\n");
        c.send("data: " + json{{"choices", {{{"delta", json::object()}, {"finish_reason", "stop"}}}}}.dump() +
               "\n\n");
        c.send("data: [DONE]\n\n");
      } else {
        answer("ok");
      }
    };
  }
};

// The chat page declares what its window can do and the person's devices with each message: an
// ability the turn routes to this window runs in the page, whose report becomes the sentence kept
// under the reply; one that names a paired device goes to that device, and the page only tells
// where it went.
TEST_F(MeshCommands, TheChatPageRunsItsOwnAbilityAndSendsAnotherDevicesToThatDevice) {
  net = std::make_unique<MeshNetwork>(2);
  ASSERT_EQ(net->failure(), "");
  DeviceReadingLane reading;
  std::unique_ptr<testing::StubHttpServer> lane;
  {
    InNamespace inside(net->ns(0));
    ASSERT_TRUE(inside.ok());
    lane = std::make_unique<testing::StubHttpServer>(reading.handler());
  }
  nodes.push_back(start_node(*net, 0, lane->port()));
  nodes.push_back(start_node(*net, 1));
  ASSERT_NE(nodes[0], nullptr);
  ASSERT_NE(nodes[1], nullptr);
  Node& a = *nodes[0];
  Node& b = *nodes[1];
  // The owner picked the lane's model and lends its second slot to the reads of each message.
  const Reply chosen = call(a, "POST", "/api/settings", {{"active_model", "standin.gguf"}, {"chat_slots", "2"}});
  ASSERT_EQ(chosen.status, 200) << chosen.body.dump();
  // A's device list read before the pairing (and kept a while): the page still learns of B.
  ASSERT_EQ(call(a, "GET", "/api/mesh/devices").status, 200);
  json before;
  ASSERT_TRUE(wait_until(
      [&] {
        before = call(a, "GET", "/api/mesh/devices").body;
        return before.value("probed", false);
      },
      20s))
      << before.dump();
  ASSERT_TRUE(pair(*net, b, 1, a));  // A holds a token of B's

  const std::string sign_in = sign_in_key(a.process->output());
  ASSERT_FALSE(sign_in.empty());
  const std::string here = "open the health page";
  const std::string elsewhere = "open example.org on node1";
  const json config = {{"base", "http://127.0.0.1:" + std::to_string(kPort)},
                       {"key", sign_in},
                       {"here", here},
                       {"elsewhere", elsewhere}};
  const auto [seen, out] = page_check(a, "device_action_page_check.mjs", config);
  ASSERT_TRUE(seen.is_object()) << out;
  EXPECT_FALSE(seen.contains("error")) << seen.dump() << a.process->output();
  EXPECT_EQ(seen["problems"], json::array()) << seen.dump();

  // The read of each message heard what the window can do and which devices the person has.
  const std::vector<std::string> reads = reading.users_of("You read ONE message from a person");
  ASSERT_GE(reads.size(), 2u) << a.process->output();
  for (const std::string& read : reads) {
    EXPECT_NE(read.find("open_url [url]"), std::string::npos) << read;
    EXPECT_NE(read.find("The person's devices: node0, node1."), std::string::npos) << read;
  }

  // This window's own ability ran in the page: the address opened in a new tab, and the facts the
  // page reported became the sentence under the reply and in the conversation.
  EXPECT_EQ(seen.value("opened_url", ""), "http://127.0.0.1:" + std::to_string(kPort) + "/health") << seen.dump();
  EXPECT_EQ(seen["lines"][0], (json{"The health page is open."})) << seen.dump();
  const std::vector<std::string> reports = reading.users_of("Their device just carried out what they asked");
  ASSERT_EQ(reports.size(), 1u) << a.process->output();
  EXPECT_EQ(reports[0], "The person wrote:\n" + here);
  {
    std::lock_guard lock(reading.mutex);
    bool facts_seen = false;
    for (const json& body : reading.asked) {
      const std::string system = body["messages"][0].value("content", "");
      if (system.find("Their device just carried out") == std::string::npos) continue;
      facts_seen = true;
      EXPECT_NE(system.find("ability: open_url\nargument: http://127.0.0.1:"), std::string::npos) << system;
      EXPECT_NE(system.find("device: this device"), std::string::npos) << system;
      EXPECT_NE(system.find(R"("opened":true)"), std::string::npos) << system;
    }
    EXPECT_TRUE(facts_seen);
  }
  EXPECT_EQ(read_node_column(a.db(), "SELECT content FROM messages WHERE role = 'assistant' AND content = "
                                     "'The health page is open.'")
                .size(),
            1u);

  // The other device's ability went to that device as work naming this one; nothing opened here.
  ASSERT_TRUE(seen["lines"][1].is_array() && seen["lines"][1].size() == 1) << seen.dump();
  const std::string routed = seen["lines"][1][0].get<std::string>();
  EXPECT_TRUE(routed.starts_with("Sent to node1 (job ")) << routed;
  EXPECT_EQ(seen.value("pages", 0), 2) << "the main page and the one tab it opened itself";
  const std::vector<std::string> admitted = read_node_column(b.db(), "SELECT origin_device_id || ':' || job_id FROM mesh_delegated_inbox");
  ASSERT_EQ(admitted.size(), 1u) << b.process->output();
  EXPECT_TRUE(admitted[0].starts_with(a.id + ":")) << admitted[0];
  const std::string job = admitted[0].substr(a.id.size() + 1);
  EXPECT_EQ(routed, "Sent to node1 (job " + job + ").");
  EXPECT_EQ(call(b, "GET", "/api/swarm/jobs/" + job).body.value("prompt", ""), elsewhere);
  EXPECT_EQ(reading.users_of("Their device just carried out what they asked").size(), 1u)
      << "a run elsewhere is not reported as a run here";
}

}  // namespace
}  // namespace sivo::e2e::mesh_commands
