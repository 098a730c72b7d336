// Memory through the built binary: a chat turn that asks to remember something stores it for the
// account, and the next turn's request to the model carries it; the recall's log line tells
// counts, never the remembered text.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/testing/stub_http_server.h"
#include "http/testing/websocket_test_client.h"
#include "lanes/testing/llama_assets.h"
#include "node_harness.h"

namespace sivo::e2e {
namespace {

// What the node prints when a turn's recall met the database writer held.
constexpr const char* kBusySkip = "[Recall] skipped: the memory database was busy";

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Rows of one query as "col1|col2|..." lines, read from the node's database file.
std::vector<std::string> memory_recall_rows(const fs::path& db_file, const char* sql) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        std::string row;
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
          if (i) row += "|";
          const unsigned char* t = sqlite3_column_text(st, i);
          row += t ? reinterpret_cast<const char*>(t) : "NULL";
        }
        rows.push_back(row);
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return rows;
}

// The recall by words alone, and with the hashing vectors stored beside each entry and searched.
class MemoryRecall : public ::testing::TestWithParam<std::map<std::string, std::string>> {};

INSTANTIATE_TEST_SUITE_P(
    EmbeddingModes, MemoryRecall,
    ::testing::Values(std::map<std::string, std::string>{{"SIVORA_MEMORY_EMBEDDINGS", "0"}},
                      std::map<std::string, std::string>{{"SIVORA_MEMORY_EMBEDDINGS", "1"},
                                                         {"SIVORA_MEMORY_EMBEDDING_BACKEND", "cpu"}}));

TEST_P(MemoryRecall, ARememberedFactReachesTheNextTurnsModelRequest) {
  RecordingStandInProvider provider("Noted.");
  const bool vectors = GetParam().at("SIVORA_MEMORY_EMBEDDINGS") == "1";

  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  NodeProcess node(headless_node_env(data, port, free_port(), GetParam()), work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const std::string local_key = read_local_key(data);
  auto post = [&](const std::string& path, const json& body) {
    return post_json_with_local_key(port, local_key, path, body.dump());
  };
  auto saved = post_json_with_local_key(port, local_key, "/api/providers",
                                        stand_in_provider_body(provider.port(), "sk-memory-e2e"));
  ASSERT_TRUE(saved && saved->status == 200) << (saved ? saved->body : node.output());

  auto turn = [&](const std::string& text) {
    auto created = post("/api/conversations", json{{"title", "memory"}});
    EXPECT_TRUE(created && created->status == 200);
    const int64_t cid = json::parse(created->body)["id"].get<int64_t>();
    auto streamed = post("/api/chat/stream", json{{"conversation_id", cid},
                                                  {"model", "standin/m1"},
                                                  {"messages", {{{"role", "user"}, {"content", text}}}}});
    ASSERT_TRUE(streamed.has_value()) << node.output();
    EXPECT_EQ(streamed->status, 200) << streamed->body;
  };

  // The request is kept as asked, and the statement in it as a fact about the person, each once.
  turn("Please remember that my cat is called Tom");
  const auto stored = memory_recall_rows(
      data / "sivora.db", "SELECT agent_id, type, value, coalesce(key, '') FROM memory ORDER BY agent_id");
  ASSERT_EQ(stored.size(), 2u) << node.output();
  EXPECT_EQ(stored[0], "global|facts|my cat is called Tom|user_cat");
  EXPECT_EQ(stored[1].substr(0, stored[1].rfind('|')), "sivo|facts|Remembered: my cat is called Tom");
  EXPECT_EQ(
      memory_recall_rows(data / "sivora.db", "SELECT group_concat(DISTINCT model_id) FROM memory_embeddings"),
      std::vector<std::string>{vectors ? "cpu-hash-384-v1" : "NULL"});

  turn("Don't remember that my dog is called Rex");
  EXPECT_EQ(memory_recall_rows(data / "sivora.db", "SELECT COUNT(*) FROM memory")[0], "2")
      << "a negated request stores nothing";

  // The chat's recall never waits for the database writer: a turn that meets it held by the
  // node's own background work goes without memory and says so. Such a turn is asked again; a
  // recall that ran and missed the fact is not.
  const auto lines_of = [&](const char* needle) {
    const std::string out = node.output();
    size_t n = 0;
    for (size_t at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) ++n;
    return n;
  };
  const auto recalls_counted = [&] {
    return std::stoi(memory_recall_rows(data / "sivora.db", "SELECT max(recall_count) FROM memory")[0]);
  };
  std::string last;
  size_t asked = 2;
  size_t personal_before = 0;
  int counted_before = 0;
  for (int attempt = 0; attempt < 10; ++attempt) {
    const size_t skipped_before = lines_of(kBusySkip);
    personal_before = lines_of("[Recall] personal=true");
    counted_before = recalls_counted();
    turn("What is my cat called?");
    ++asked;
    const auto bodies = provider.bodies();
    ASSERT_EQ(bodies.size(), asked);
    last = bodies.back();
    if (lines_of(kBusySkip) == skipped_before) break;
  }
  const json request = json::parse(last, nullptr, false);
  ASSERT_TRUE(request.is_object()) << last;
  EXPECT_NE(request["messages"].dump().find("my cat is called Tom"), std::string::npos) << last;
  // The question itself was recalled for as the person's own (the store reaches it although the
  // fact is kept twice, for the account and as the agent's note), the recall was counted, and its
  // log line holds no memory text.
  EXPECT_TRUE(wait_until([&] { return lines_of("[Recall] personal=true") > personal_before; }, 5s))
      << node.output();
  EXPECT_GT(recalls_counted(), counted_before);
  const std::string out = node.output();
  for (size_t at = out.find("[Recall]"); at != std::string::npos; at = out.find("[Recall]", at + 1)) {
    const std::string line = out.substr(at, out.find('\n', at) - at);
    EXPECT_EQ(line.find("Tom"), std::string::npos) << line;
  }
}

// What a chat turn files, through the built binary: a request addressed to one of the account's
// agents goes to that agent without its address, and contact details stated in a message are kept
// under their own keys.
TEST(MemoryFiling, AFactForAnAgentGoesToItAndContactDetailsAreKept) {
  RecordingStandInProvider provider("Noted.");
  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  NodeProcess node(headless_node_env(data, port, free_port()), work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const std::string local_key = read_local_key(data);
  auto saved = post_json_with_local_key(port, local_key, "/api/providers",
                                        stand_in_provider_body(provider.port(), "sk-filing-e2e"));
  ASSERT_TRUE(saved && saved->status == 200) << (saved ? saved->body : node.output());
  ASSERT_TRUE(write_node_setting(data / "sivora.db", 1, "agents",
                                 "[" + agent_record_json("sivo") + "," + agent_record_json("coder") + "]"));

  const auto turn = [&](const std::string& text) {
    auto created =
        post_json_with_local_key(port, local_key, "/api/conversations", json{{"title", "f"}}.dump());
    ASSERT_TRUE(created && created->status == 200);
    const int64_t cid = json::parse(created->body)["id"].get<int64_t>();
    auto streamed = post_json_with_local_key(port, local_key, "/api/chat/stream",
                                             json{{"conversation_id", cid},
                                                  {"model", "standin/m1"},
                                                  {"messages", {{{"role", "user"}, {"content", text}}}}}
                                                 .dump());
    ASSERT_TRUE(streamed && streamed->status == 200) << node.output();
  };
  const auto rows = [&] {
    return memory_recall_rows(data / "sivora.db",
                              "SELECT agent_id, coalesce(key, ''), value FROM memory ORDER BY agent_id, key");
  };

  turn("remember this for the coder agent: run the tests first");
  auto filed = rows();
  ASSERT_EQ(filed.size(), 1u) << node.output();
  EXPECT_TRUE(filed[0].starts_with("coder|")) << filed[0];
  EXPECT_TRUE(filed[0].ends_with("|Remembered: run the tests first")) << filed[0];

  turn("My email is sam@example.com. My phone is 555 0142.");
  filed = rows();
  ASSERT_EQ(filed.size(), 3u) << node.output();
  EXPECT_EQ(filed[1], "global|user_email|My email is sam@example.com");
  EXPECT_EQ(filed[2], "global|user_phone|My phone is 555 0142");
}

using MemoryHeaders = std::vector<std::pair<std::string, std::string>>;

// One request with a bearer token; the status and the parsed answer.
std::pair<int, json> memory_call(uint16_t port, const std::string& method, const std::string& path,
                                 const std::string& token, const json& body = nullptr,
                                 std::chrono::milliseconds limit = 5s) {
  MemoryHeaders headers{{"Authorization", "Bearer " + token}};
  if (!body.is_null()) headers.emplace_back("Content-Type", "application/json");
  auto reply = http_send(port, method, path, headers, body.is_null() ? "" : body.dump(), limit);
  return reply ? std::pair{reply->status, json::parse(reply->body, nullptr, false)} : std::pair{0, json()};
}

TEST(MemoryRoutes, EntriesAreListedPinnedAndForgottenPerAccount) {
  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  NodeProcess node(headless_node_env(data, port), work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo] Sign in: http://127.0.0.1:", 20s)) << node.output();
  auto reg = memory_call(port, "POST", "/auth/register", "",
                         json{{"username", "alex"}, {"password", "owners long phrase"}});
  ASSERT_EQ(reg.first, 201) << reg.second;
  const std::string alex = reg.second["token"];
  auto made = memory_call(port, "POST", "/accounts/sub", alex,
                          json{{"username", "robin"}, {"password", "robins phrase 1"}});
  ASSERT_EQ(made.second["ok"], true) << made.second;
  auto login = memory_call(port, "POST", "/auth/login", "",
                           json{{"username", "robin"}, {"password", "robins phrase 1"}});
  const std::string robin = login.second["token"];

  auto saved = memory_call(port, "POST", "/api/memory", alex,
                           json{{"value", "Flat number is 42"}, {"type", "preference"}, {"key", "flat"}});
  ASSERT_TRUE(saved.second.contains("id")) << saved.second;
  EXPECT_EQ(memory_call(port, "POST", "/api/memory", alex, json{{"value", "   "}}).second["error"],
            "memory value is empty");
  auto listed = memory_call(port, "GET", "/api/memory?area=fact", alex);
  ASSERT_EQ(listed.second.size(), 1u) << listed.second;
  EXPECT_EQ(listed.second[0]["type"], "facts");
  EXPECT_EQ(listed.second[0]["value"], "Flat number is 42");

  // The second account sees, pins and forgets nothing of the first's.
  EXPECT_EQ(memory_call(port, "GET", "/api/memory", robin).second, json::array());
  EXPECT_EQ(memory_call(port, "PUT", "/api/memory/pin", robin, json{{"key", "flat"}, {"pinned", true}})
                .second["updated"],
            0);
  auto robin_forget = memory_call(port, "DELETE", "/api/memory", robin, json{{"key", "flat"}});
  EXPECT_EQ(robin_forget.second["deleted"], 0) << robin_forget.second;
  EXPECT_EQ(memory_call(port, "GET", "/api/memory", alex).second.size(), 1u);
  EXPECT_EQ(memory_call(port, "GET", "/api/memory", alex).second[0]["pinned"], false);

  EXPECT_EQ(memory_call(port, "PUT", "/api/memory/pin", alex, json{{"key", "flat"}, {"pinned", true}})
                .second["updated"],
            1);
  EXPECT_EQ(memory_call(port, "GET", "/api/memory", alex).second[0]["pinned"], true);

  auto forgot = memory_call(port, "DELETE", "/api/memory", alex, json{{"key", "flat"}});
  EXPECT_EQ(forgot.second, (json{{"deleted", 1}, {"forgotten_everywhere", 1}})) << forgot.second;
  EXPECT_EQ(memory_call(port, "GET", "/api/memory", alex).second, json::array());
  const auto tombstones =
      memory_recall_rows(data / "sivora.db", "SELECT key, scope FROM memory_tombstones ORDER BY id");
  ASSERT_FALSE(tombstones.empty());
  EXPECT_EQ(tombstones.back(), "flat|account");
  const auto journal = memory_recall_rows(data / "sivora.db",
                                          "SELECT data FROM sync_log WHERE table_name = 'memory' AND "
                                          "operation = 'DELETE' ORDER BY seq DESC LIMIT 1");
  ASSERT_EQ(journal.size(), 1u);
  const json change = json::parse(journal[0], nullptr, false);
  EXPECT_EQ(change["value"], "") << journal[0];
  EXPECT_EQ(change["value_hash"].get<std::string>().size(), 64u);
  // The forgotten text itself, not just "42", which a hex hash may well contain.
  EXPECT_EQ(journal[0].find("Flat number"), std::string::npos)
      << "the journal must not hold the forgotten text";
  EXPECT_EQ(memory_call(port, "DELETE", "/api/memory", alex, json::object()).second,
            (json{{"deleted", 0}, {"forgotten_everywhere", 0}}));

  // The list's limit: 0 reads one row, a word the default; a "fix" is listed as a solution.
  for (const char* v : {"one", "two", "three"})
    ASSERT_TRUE(memory_call(port, "POST", "/api/memory", alex,
                            json{{"value", std::string("Entry ") + v}, {"type", "fix"}})
                    .second.contains("id"));
  EXPECT_EQ(memory_call(port, "GET", "/api/memory?limit=0", alex).second.size(), 1u);
  EXPECT_EQ(memory_call(port, "GET", "/api/memory?limit=000000000002", alex).second.size(), 2u)
      << "a number with leading zeros is the number it spells";
  const json all = memory_call(port, "GET", "/api/memory?limit=word", alex).second;
  ASSERT_EQ(all.size(), 3u) << all;
  EXPECT_EQ(all[0]["type"], "solutions");
  EXPECT_EQ(all[0]["area"], "solutions");
  // Without a key the same value in other letter case is the same entry, under a key of its area
  // and the value's hash.
  const json tea = memory_call(port, "POST", "/api/memory", alex,
                               json{{"value", "Likes green tea"}, {"type", "preference"}})
                       .second;
  const json again = memory_call(port, "POST", "/api/memory", alex,
                                 json{{"value", "LIKES GREEN TEA"}, {"type", "preference"}})
                         .second;
  ASSERT_TRUE(tea.contains("id")) << tea;
  EXPECT_EQ(again["id"], tea["id"]) << again;
  size_t tea_rows = 0;
  for (const json& entry : memory_call(port, "GET", "/api/memory?area=facts", alex).second) {
    if (entry["id"] != tea["id"]) continue;
    ++tea_rows;
    const std::string key = entry["key"];
    EXPECT_EQ(key.substr(0, 10), "mem_facts_") << key;
    EXPECT_EQ(key.size(), 26u) << key;
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef", 10), std::string::npos) << key;
    EXPECT_EQ(entry["value"], "LIKES GREEN TEA");
  }
  EXPECT_EQ(tea_rows, 1u);
  // A bookkeeping key is forgotten on this device only; a key no row and no forget knows still
  // leaves a forget that travels, for the agent "global" and no local row.
  ASSERT_TRUE(memory_call(port, "POST", "/api/memory", alex, json{{"key", "rating_7"}, {"value", "good"}})
                  .second.contains("id"));
  EXPECT_EQ(memory_call(port, "DELETE", "/api/memory", alex, json{{"key", "rating_7"}}).second,
            (json{{"deleted", 1}, {"forgotten_everywhere", 0}}));
  EXPECT_EQ(memory_call(port, "DELETE", "/api/memory", alex, json{{"key", "never-held"}}).second,
            (json{{"deleted", 0}, {"forgotten_everywhere", 1}}));
  const auto unknown = memory_recall_rows(data / "sivora.db",
                                          "SELECT data FROM sync_log WHERE table_name = 'memory' AND "
                                          "operation = 'DELETE' ORDER BY seq DESC LIMIT 1");
  ASSERT_EQ(unknown.size(), 1u);
  const json unknown_change = json::parse(unknown[0], nullptr, false);
  EXPECT_EQ(unknown_change["key"], "never-held") << unknown[0];
  EXPECT_EQ(unknown_change["id"], 0);
  EXPECT_EQ(unknown_change["agent_id"], "global");
}

// Writes one statement into the node's database file (as another program on the machine would).
void memory_recall_exec(const fs::path& db_file, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_file.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

// The same for a statement that changes an entry: the node's journal triggers call its function
// that says whether a paired device's change is being applied, which answers yes here, so the
// statement leaves no journal row.
void memory_recall_exec_unjournalled(const fs::path& db_file, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_file.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  const auto applying = [](sqlite3_context* context, int, sqlite3_value**) { sqlite3_result_int(context, 1); };
  ASSERT_EQ(sqlite3_create_function(db, "sivo_sync_applying", 0, SQLITE_UTF8, nullptr, applying, nullptr, nullptr),
            SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

// A node whose owner "alex" has made the sub-account "robin"; both signed in.
struct MemoryTwoAccountNode {
  explicit MemoryTwoAccountNode(std::map<std::string, std::string> more_env = {})
      : more(std::move(more_env)) {}
  void start() {
    node = std::make_unique<NodeProcess>(headless_node_env(data, port, lane, more), work.path());
    ASSERT_TRUE(node->wait_for_line("[Sivo] Sign in: http://127.0.0.1:", 20s)) << node->output();
    auto reg = memory_call(port, "POST", "/auth/register", "",
                           json{{"username", "alex"}, {"password", "owners long phrase"}});
    ASSERT_EQ(reg.first, 201) << reg.second;
    alex = reg.second["token"];
    ASSERT_EQ(memory_call(port, "POST", "/accounts/sub", alex,
                          json{{"username", "robin"}, {"password", "robins phrase 1"}})
                  .second["ok"],
              true);
    robin = memory_call(port, "POST", "/auth/login", "",
                        json{{"username", "robin"}, {"password", "robins phrase 1"}})
                .second["token"];
  }

  std::map<std::string, std::string> more;
  TempDir work;
  fs::path data = work.path() / "data";
  uint16_t port = free_port();
  uint16_t lane = 0;  // the chat lane's port, none by default
  std::unique_ptr<NodeProcess> node;
  std::string alex, robin;
};

// A chat lane whose read of every message gives `read`, and which answers each turn with one
// short line.
testing::StubHttpServer::Handler reading_lane(json read) {
  return [read](const testing::StubRequest& request, testing::StubConnection& c) {
    if (request.method != "POST" || request.target != "/v1/chat/completions") {
      c.send_response(200, "application/json", R"({"status":"ok","data":[{"id":"standin.gguf"}]})");
      return;
    }
    const json body = json::parse(request.body, nullptr, false);
    const std::string system = body.contains("messages") && body["messages"].is_array() &&
                                       !body["messages"].empty()
                                   ? body["messages"][0].value("content", "")
                                   : "";
    const auto answer = [&c](const std::string& content) {
      c.send_response(200, "application/json",
                      json{{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}}.dump());
    };
    if (system.starts_with("You read ONE message from a person")) {
      answer(read.dump());
    } else if (body.value("stream", false)) {
      c.send_head(200, "text/event-stream");
      c.send("data: " + json{{"choices", {{{"delta", {{"content", "Noted."}}}}}}}.dump() + "\n\n");
      c.send("data: " + json{{"choices", {{{"delta", json::object()}, {"finish_reason", "stop"}}}}}.dump() +
             "\n\n");
      c.send("data: [DONE]\n\n");
    } else {
      answer("ok");
    }
  };
}

// A chat lane whose read of every message says it corrects an earlier statement.
testing::StubHttpServer::Handler correcting_lane() {
  return reading_lane(json{{"corrects_earlier_statement", true},
                           {"work_kind", "conversation"},
                           {"makes_media", "none"},
                           {"device_action", nullptr}});
}

// A message the read takes for a correction becomes the account's correction memory (its words on
// one line, at most 200 characters) and lowers that account's entries naming the corrected number:
// unpinned, below the trust the searches ask for. Another account's entry with the same year and
// the account's unrelated entries stay as they were.
TEST(MemoryCorrection, ACorrectionOnTheChatSocketDemotesTheFactsItContradictsForThatAccountOnly) {
  TempDir work;
  const fs::path data = work.path() / "data";
  testing::StubHttpServer lane(correcting_lane());
  const uint16_t port = free_port();
  NodeProcess node(headless_node_env(data, port, lane.port()), work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo] Sign in: http://127.0.0.1:", 20s)) << node.output();
  auto reg = memory_call(port, "POST", "/auth/register", "",
                         json{{"username", "alex"}, {"password", "owners long phrase"}});
  ASSERT_EQ(reg.first, 201) << reg.second;
  const std::string alex = reg.second["token"];
  ASSERT_EQ(memory_call(port, "POST", "/accounts/sub", alex,
                        json{{"username", "robin"}, {"password", "robins phrase 1"}})
                .second["ok"],
            true);
  const std::string robin = memory_call(port, "POST", "/auth/login", "",
                                        json{{"username", "robin"}, {"password", "robins phrase 1"}})
                                .second["token"];
  // The owner picked the lane's model and lends its second slot to the read of each message.
  ASSERT_EQ(memory_call(port, "POST", "/api/settings", alex, json{{"active_model", "standin.gguf"}, {"chat_slots", "2"}})
                .first,
            200);
  for (const auto& [token, key, value] :
       {std::tuple{alex, "moved", "Moved to Lisbon in 2018"}, std::tuple{alex, "pet", "Has a cat named Tom"},
        std::tuple{robin, "moved", "Moved to Porto in 2018"}})
    ASSERT_TRUE(memory_call(port, "POST", "/api/memory", token, json{{"key", key}, {"value", value}, {"pinned", true}})
                    .second.contains("id"));
  const char* kRows =
      "SELECT user_id, key, pinned, trust >= 30 FROM memory WHERE value NOT LIKE 'USER CORRECTION%' ORDER BY id";
  const std::vector<std::string> before = memory_recall_rows(data / "sivora.db", kRows);
  ASSERT_EQ(before.size(), 3u);
  for (const std::string& row : before) EXPECT_TRUE(row.ends_with("|1|1")) << row;
  const std::string alex_id = before[0].substr(0, before[0].find('|'));
  const std::string robin_id = before[2].substr(0, before[2].find('|'));

  const auto created = memory_call(port, "POST", "/api/conversations", alex, json{{"title", "t"}});
  ASSERT_TRUE(created.second.contains("id")) << created.second;
  auto opened = http::testing::connect_websocket(port, "/api/chat/ws?token=" + alex);
  ASSERT_EQ(opened.status, 101) << opened.error;
  std::string message = "No,  I did not move in 2018.\n\nI moved to Lisbon in 2019";
  while (message.size() < 260) message += ", and I have lived there ever since";
  ASSERT_TRUE(opened.client->send_json(
      json{{"text", message}, {"client_message_id", "m-1"}, {"cid", created.second["id"]}}));
  ASSERT_TRUE(opened.client->read_until_type("done", 30s).found) << node.output();
  ASSERT_TRUE(node.wait_for_line("[Memory] correction demoted 1 contradicted fact(s)", 15s)) << node.output();

  // Only the account's own entry that names 2018 lost its pin and its trust.
  EXPECT_EQ(memory_recall_rows(data / "sivora.db", kRows),
            (std::vector<std::string>{alex_id + "|moved|0|0", alex_id + "|pet|1|1", robin_id + "|moved|1|1"}));
  // The correction is the account's, with the message on one line cut at 200 characters.
  std::string one_line = "No, I did not move in 2018. I moved to Lisbon in 2019";
  while (one_line.size() < 200) one_line += ", and I have lived there ever since";
  const std::vector<std::string> corrections = memory_recall_rows(
      data / "sivora.db", "SELECT user_id || '|' || value FROM memory WHERE value LIKE 'USER CORRECTION%'");
  ASSERT_EQ(corrections.size(), 1u);
  EXPECT_TRUE(corrections[0].starts_with(alex_id + "|USER CORRECTION - the user's version below is the truth."))
      << corrections[0];
  EXPECT_TRUE(corrections[0].ends_with(": \"" + one_line.substr(0, 200) + "...\"")) << corrections[0];
}

// A memory's connections are the other ends of its account's edges, whichever end it is, the 16
// heaviest first, each neighbour's text cut to 160 characters; another account's edge or neighbour
// is never one. The wheel lists the sections of the scope asked for ("all": every scope) and echoes
// the scope.
TEST(MemoryRoutes, ConnectionsAreTheHeaviestNeighboursOfTheAccountAndTheWheelItsScopes) {
  MemoryTwoAccountNode n;
  n.start();
  if (::testing::Test::HasFatalFailure()) return;
  const fs::path db_file = n.data / "sivora.db";
  const auto save = [&](const std::string& token, const std::string& key, const std::string& value) {
    auto saved = memory_call(n.port, "POST", "/api/memory", token, json{{"key", key}, {"value", value}});
    EXPECT_TRUE(saved.second.contains("id")) << saved.second;
    const auto id = memory_recall_rows(db_file, ("SELECT id FROM memory WHERE key = '" + key + "'").c_str());
    return id.empty() ? std::string("0") : id[0];
  };
  const std::string hub = save(n.alex, "hub", "The garden hub entry");
  const std::string theirs = save(n.robin, "theirs", "Robin's own entry");
  // The accounts as the entries hold them.
  const auto account_of = [&](const std::string& id) {
    const auto rows = memory_recall_rows(db_file, ("SELECT user_id FROM memory WHERE id = " + id).c_str());
    return rows.empty() ? std::string("0") : rows[0];
  };
  const std::string alex_id = account_of(hub);
  const std::string robin_id = account_of(theirs);
  ASSERT_NE(alex_id, robin_id);
  std::map<std::string, int> weight_of;  // neighbour id -> edge weight
  std::string edges;
  for (int i = 1; i <= 20; ++i) {
    const std::string value = i == 20 ? std::string(500, 'w') : "neighbour number " + std::to_string(i) + " of the hub";
    const std::string id = save(n.alex, "neighbour_" + std::to_string(i), value);
    weight_of[id] = i;
    // Odd edges start at the hub, even ones end there.
    const std::string ends = i % 2 ? hub + ", " + id : id + ", " + hub;
    edges += "INSERT INTO memory_edges (id, user_id, source_id, target_id, edge_type, weight, evidence) VALUES "
             "('e" + std::to_string(i) + "', " + alex_id + ", " + ends + ", 'shared_terms', " + std::to_string(i) +
             ", 'garden');";
  }
  edges += "INSERT INTO memory_edges (id, user_id, source_id, target_id, edge_type, weight) VALUES ('r1', " +
           robin_id + ", " + hub + ", " + theirs + ", 'shared_terms', 100);";
  edges += "INSERT INTO memory_edges (id, user_id, source_id, target_id, edge_type, weight) VALUES ('r2', " +
           alex_id + ", " + hub + ", " + theirs + ", 'shared_terms', 99);";
  memory_recall_exec(db_file, edges.c_str());

  const json got = memory_call(n.port, "GET", "/api/memory/connections?id=" + hub, n.alex).second;
  EXPECT_EQ(got["id"], std::stoll(hub));
  ASSERT_EQ(got["connections"].size(), 16u) << got;
  for (size_t at = 0; at < 16; ++at) {
    const json& c = got["connections"][at];
    const int weight = 20 - static_cast<int>(at);
    EXPECT_EQ(weight_of[std::to_string(c["id"].get<int64_t>())], weight) << c;
    EXPECT_EQ(c["weight"], static_cast<double>(weight)) << c;
    EXPECT_EQ(c["edge_type"], "shared_terms");
    EXPECT_EQ(c["evidence"], "garden");
  }
  EXPECT_EQ(got["connections"][0]["text"], std::string(160, 'w')) << "the first 160 characters";
  EXPECT_EQ(got["connections"][1]["text"], "neighbour number 19 of the hub");
  EXPECT_EQ(got["connections"][0]["key"], "neighbour_20");
  // Robin's account holds only its own edge to its own entry.
  const json robins = memory_call(n.port, "GET", "/api/memory/connections?id=" + hub, n.robin).second;
  ASSERT_EQ(robins["connections"].size(), 1u) << robins;
  EXPECT_EQ(robins["connections"][0]["key"], "theirs");
  for (const char* query : {"", "?id=", "?id=hub"})
    EXPECT_EQ(memory_call(n.port, "GET", std::string("/api/memory/connections") + query, n.alex).second,
              (json{{"error", "id required"}}))
        << query;

  // The wheel: a section in each of two scopes, one entry filed (a change of an entry's row made
  // outside the node, which its journal trigger would record: it stands as one being applied).
  ASSERT_TRUE(memory_call(n.port, "GET", "/api/memory/wheel", n.alex).second.contains("sections"));
  memory_recall_exec_unjournalled(db_file, ("INSERT INTO memory_sections (user_id, scope, name) VALUES (" + alex_id +
                               ", 'general', 'Garden'), (" + alex_id + ", 'work', 'Projects');"
                               "UPDATE memory SET section_id = (SELECT id FROM memory_sections WHERE name = "
                               "'Garden') WHERE id = " + hub + ";")
                                  .c_str());
  const auto names = [](const json& wheel) {
    std::vector<std::string> out;
    for (const json& s : wheel.value("sections", json::array())) out.push_back(s.value("name", ""));
    std::sort(out.begin(), out.end());
    return out;
  };
  const json general = memory_call(n.port, "GET", "/api/memory/wheel", n.alex).second;
  EXPECT_EQ(general["scope"], "general");
  EXPECT_EQ(names(general), std::vector<std::string>{"Garden"}) << general;
  EXPECT_EQ(general["sections"][0]["members"], 1);
  const json all = memory_call(n.port, "GET", "/api/memory/wheel?scope=all", n.alex).second;
  EXPECT_EQ(all["scope"], "all");
  EXPECT_EQ(names(all), (std::vector<std::string>{"Garden", "Projects"})) << all;
  const json work = memory_call(n.port, "GET", "/api/memory/wheel?scope=work", n.alex).second;
  EXPECT_EQ(names(work), std::vector<std::string>{"Projects"}) << work;
  EXPECT_EQ(names(memory_call(n.port, "GET", "/api/memory/wheel?scope=all", n.robin).second),
            std::vector<std::string>{})
      << "another account's wheel holds none of these sections";
}

// The graph's node limit: 180 by default and for anything that is not a 32-bit unsigned number,
// otherwise kept within 24 and 240; 200 entries show which limit was used.
TEST(MemoryRoutes, TheGraphNodeLimitIsThirtyTwoBitsOrTheDefault) {
  TempDir no_models;
  MemoryTwoAccountNode two(std::map<std::string, std::string>{{"SIVORA_MEMORY_EMBEDDING_BACKEND", "cpu"},
                                                              {"SIVO_LLAMA_CACHE", no_models.path().string()}});
  ASSERT_NO_FATAL_FAILURE(two.start());
  for (int i = 0; i < 200; ++i)
    ASSERT_TRUE(memory_call(two.port, "POST", "/api/memory", two.alex,
                            json{{"key", "note" + std::to_string(i)},
                                 {"value", "Note number " + std::to_string(i) + " about item" + std::to_string(i)}})
                    .second.contains("id"))
        << i;
  const std::pair<const char*, int> limits[] = {{"", 180},           {"?limit=5", 24},
                                                {"?limit=1000", 200}, {"?limit=4294967295", 200},
                                                {"?limit=4294967296", 180}, {"?limit=-1", 180},
                                                {"?limit=many", 180}};
  for (const auto& [query, nodes] : limits) {
    auto graph = memory_call(two.port, "GET", std::string("/api/memory/graph") + query, two.alex, nullptr, 20s);
    ASSERT_EQ(graph.first, 200) << query;
    EXPECT_EQ(graph.second["stats"]["nodes"], nodes) << query;
  }
}

TEST(MemoryRoutes, StatisticsArePerAccountAndOnlyTheOwnerBackfillsEmbeddings) {
  // A machine the set-up has not given an embedding model: its engine cache is empty.
  TempDir no_models;
  MemoryTwoAccountNode two(std::map<std::string, std::string>{{"SIVORA_MEMORY_EMBEDDING_BACKEND", "cpu"},
                                                              {"SIVO_LLAMA_CACHE", no_models.path().string()}});
  ASSERT_NO_FATAL_FAILURE(two.start());
  const uint16_t port = two.port;
  const fs::path& data = two.data;
  const std::string& alex = two.alex;
  const std::string& robin = two.robin;

  const json owner_entries[] = {{{"value", "Flat number is 42"}, {"key", "flat"}, {"pinned", true}},
                                {{"value", "Restart the router when the lights blink"}, {"type", "lessons"}},
                                {{"value", "Walked the dog by the river"}, {"type", "episodes"}}};
  for (const json& e : owner_entries)
    ASSERT_TRUE(memory_call(port, "POST", "/api/memory", alex, e).second.contains("id"));
  ASSERT_TRUE(memory_call(port, "POST", "/api/memory", robin, json{{"value", "Robin likes tea"}})
                  .second.contains("id"));

  // Statistics count the asking account's entries; episodes count under facts.
  auto stats = memory_call(port, "GET", "/api/memory/stats", alex);
  ASSERT_EQ(stats.first, 200);
  EXPECT_EQ(stats.second["count"], 3) << stats.second;
  EXPECT_EQ(stats.second["facts"], (json{{"total", 2}, {"pinned", 1}}));
  EXPECT_EQ(stats.second["lessons"], (json{{"total", 1}, {"pinned", 0}}));
  EXPECT_EQ(stats.second["pinned"], 1);
  EXPECT_EQ(stats.second["deep_stores"]["memory_records"], 4);
  EXPECT_EQ(stats.second["faiss"], "inactive");
  auto robin_stats = memory_call(port, "GET", "/api/memory/stats", robin);
  EXPECT_EQ(robin_stats.second["count"], 1) << robin_stats.second;
  // The storage figures too are the asking account's.
  auto storage = memory_call(port, "GET", "/api/memory/storage", alex);
  ASSERT_EQ(storage.first, 200);
  EXPECT_EQ(storage.second["memories"], 3) << storage.second;
  EXPECT_EQ(storage.second["pinned"], 1);
  EXPECT_GT(storage.second["database_bytes"].get<int64_t>(), 0);
  auto robin_storage = memory_call(port, "GET", "/api/memory/storage", robin);
  EXPECT_EQ(robin_storage.second["memories"], 1) << robin_storage.second;
  // The derived key "mem_facts_" and 16 hexadecimal digits counts too.
  EXPECT_EQ(robin_storage.second["bytes"], std::string("Robin likes tea").size() + 26);

  // Off without an installed model: nothing is embedded and the reason says why and names the
  // setting.
  auto off = memory_call(port, "POST", "/api/memory/embeddings/backfill", alex, json::object());
  ASSERT_EQ(off.first, 200) << off.second;
  EXPECT_EQ(off.second["enabled"], false);
  EXPECT_EQ(off.second["backend"], "none");
  EXPECT_EQ(off.second["model_id"], nullptr);
  EXPECT_EQ(off.second["ran"], false);
  EXPECT_NE(off.second["reason"].get<std::string>().find("no embedding model is installed"), std::string::npos)
      << off.second;
  EXPECT_NE(off.second["reason"].get<std::string>().find("`memory_embeddings_enabled`"), std::string::npos);

  // The owner's setting switches it on (the switch is read again after five seconds).
  memory_recall_exec(
      data / "sivora.db",
      "INSERT INTO settings (user_id, key, value) VALUES (1, 'memory_embeddings_enabled', '1')");
  std::this_thread::sleep_for(5200ms);
  auto refused = memory_call(port, "POST", "/api/memory/embeddings/backfill", robin, json{{"batch", 10}});
  EXPECT_EQ(refused.first, 403) << refused.second;
  EXPECT_EQ(refused.second["error"], "Only the owner of this device can do this.");
  EXPECT_EQ(memory_recall_rows(data / "sivora.db", "SELECT COUNT(*) FROM memory_embeddings")[0], "0");

  auto one = memory_call(port, "POST", "/api/memory/embeddings/backfill", alex, json{{"batch", 0}});
  EXPECT_EQ(one.second["ran"], true) << one.second;
  EXPECT_EQ(one.second["embedded_now"], 1);
  EXPECT_EQ(one.second["backend"], "cpu-hash");
  EXPECT_EQ(one.second["model_id"], "cpu-hash-384-v1");
  EXPECT_EQ(one.second["memories"], 4);
  EXPECT_EQ(one.second["pending_backfill"], 3);
  // The pinned entry goes first.
  EXPECT_EQ(
      memory_recall_rows(data / "sivora.db",
                         "SELECT m.key || '|' || e.dim FROM memory_embeddings e JOIN memory m ON m.id = "
                         "e.memory_id")[0],
      "flat|384");
  auto rest = memory_call(port, "POST", "/api/memory/embeddings/backfill", alex);
  EXPECT_EQ(rest.second["embedded_now"], 3) << rest.second;
  EXPECT_EQ(rest.second["pending_backfill"], 0);
  EXPECT_EQ(rest.second["embedded"], 4);
  EXPECT_NE(rest.second["reason"].get<std::string>().find("term-hash"), std::string::npos);
  auto bad =
      http_send(port, "POST", "/api/memory/embeddings/backfill",
                {{"Authorization", "Bearer " + alex}, {"Content-Type", "application/json"}}, "{not json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);

  // The graph screen reads each node's members in their fixed order, as the body is served.
  auto graph = http_send(port, "GET", "/api/memory/graph", {{"Authorization", "Bearer " + alex}}, "", 5s);
  ASSERT_TRUE(graph);
  EXPECT_EQ(graph->status, 200);
  const size_t first = graph->body.find("\"nodes\":[{");
  ASSERT_NE(first, std::string::npos) << graph->body;
  const std::string opening = "\"nodes\":[{\"id\":";
  EXPECT_EQ(graph->body.compare(first, opening.size(), opening), 0) << graph->body.substr(first, 120);
  const std::string node = graph->body.substr(first, graph->body.find('}', first) - first);
  EXPECT_LT(node.find("\"key\":"), node.find("\"value\":")) << node;
  EXPECT_LT(node.find("\"graph_role\":"), node.find("\"effective_score\":")) << node;
  EXPECT_LT(node.find("\"value\":"), node.find("\"agent_id\":")) << node;

  // The brain packet is compiled from the asking account's graph.
  auto packet = memory_call(port, "GET", "/api/memory/brain-packet?device=server&budget=100", alex);
  EXPECT_EQ(packet.second["device_profile"], "server") << packet.second;
  EXPECT_EQ(packet.second["budget_bytes"], 1200);
  EXPECT_EQ(memory_call(port, "GET", "/api/memory/brain-packet?budget=000000002000", alex).second["budget_bytes"],
            2000);
  EXPECT_NE(packet.second["compact_text"].get<std::string>().find("Flat number is 42"), std::string::npos);
  auto robin_packet = memory_call(port, "GET", "/api/memory/brain-packet", robin);
  EXPECT_EQ(robin_packet.second["compact_text"].get<std::string>().find("Flat number"), std::string::npos)
      << robin_packet.second;

  // The deep stores: the device's task ledger is the owner's; "all" leads with memory hits.
  EXPECT_EQ(memory_call(port, "GET", "/api/memory/deep?store=ledger", robin).first, 401);
  EXPECT_EQ(memory_call(port, "GET", "/api/memory/deep?store=ledger", alex).second, json::array());
  auto deep = memory_call(port, "GET", "/api/memory/deep?store=all&q=router", alex);
  ASSERT_TRUE(deep.second.is_array() && !deep.second.empty()) << deep.second;
  EXPECT_EQ(deep.second[0]["source_store"], "memory");
  EXPECT_EQ(deep.second[0]["value"], "Restart the router when the lights blink");
  // A limit of 0 reads as 1; one that is no number reads as the default (scores move with time:
  // the ids are compared).
  auto deep_ids = [](const json& items) {
    std::vector<std::string> ids;
    for (const auto& item : items) ids.push_back(item["id"].dump());
    return ids;
  };
  ASSERT_GE(deep.second.size(), 2u);
  EXPECT_EQ(deep_ids(memory_call(port, "GET", "/api/memory/deep?store=all&q=router&limit=0", alex).second),
            std::vector<std::string>{deep.second[0]["id"].dump()});
  EXPECT_EQ(deep_ids(memory_call(port, "GET", "/api/memory/deep?store=all&q=router&limit=many", alex).second),
            deep_ids(deep.second));
  // A number is read by its digits however many there are.
  EXPECT_EQ(deep_ids(memory_call(port, "GET", "/api/memory/deep?store=all&q=router&limit=00000000001", alex)
                         .second),
            std::vector<std::string>{deep.second[0]["id"].dump()});
  for (const auto& item : memory_call(port, "GET", "/api/memory/deep?store=all&q=router", robin).second)
    EXPECT_EQ(item["value"], "Robin likes tea") << "another account's memory reached robin: " << item;
  EXPECT_EQ(memory_call(port, "GET", "/api/memory/deep?store=ALL", alex).second,
            (json{{"error", "unknown deep store: ALL"}}));

  // Cutting memory by hand is the owner's: a dry run, a refusal without the count, then the cut.
  EXPECT_EQ(memory_call(port, "GET", "/api/memory/storage/review", robin).first, 403);
  EXPECT_EQ(memory_call(port, "POST", "/api/memory/storage/forget?everything=1", robin).first, 403);
  auto review = memory_call(port, "GET", "/api/memory/storage/review?limit=0", alex);
  EXPECT_EQ(review.second["proposed"], 1) << review.second;
  EXPECT_EQ(review.second["candidates"], 2);
  // A limit is read by its digits however many there are; only a text that is not a number is 40.
  const std::pair<const char*, int> limits[] = {
      {"00000000001", 1}, {"0000000000000000000000000", 1}, {"99999999999999999999999", 2}, {"-3", 2},
      {"%2B1", 1}, {"+", 2}};
  for (const auto& [limit, proposed] : limits)
    EXPECT_EQ(memory_call(port, "GET", std::string("/api/memory/storage/review?limit=") + limit, alex)
                  .second["proposed"],
              proposed)
        << limit;
  EXPECT_EQ(memory_call(port, "POST", "/api/memory/storage/forget", alex).second,
            (json{{"error", "cut_required"}}));
  auto dry = memory_call(port, "POST", "/api/memory/storage/forget?everything=yes&apply=TRUE", alex);
  EXPECT_EQ(dry.second["dry"], true) << dry.second;
  EXPECT_EQ(dry.second["matched"], 2);
  EXPECT_EQ(dry.second["pinned_kept"], 1);
  EXPECT_EQ(memory_call(port, "POST", "/api/memory/storage/forget?everything=1&apply=1&confirm=3", alex)
                .second["refused"],
            "count_moved");
  auto cut = memory_call(port, "POST", "/api/memory/storage/forget?everything=1&apply=1&confirm=2", alex);
  EXPECT_EQ(cut.second["deleted"], 2) << cut.second;
  EXPECT_EQ(memory_recall_rows(data / "sivora.db", "SELECT COUNT(*) FROM memory")[0], "2");
  EXPECT_EQ(memory_recall_rows(data / "sivora.db", "SELECT COUNT(*) FROM memory_embeddings")[0], "2");
}

// Recall by meaning: among twenty unrelated entries, a question that shares no word with "My cat is
// called Tom" finds it first with the sentence-embedding model scripts/setup installs, which the
// node picks up by itself. The tiny random-weight model gives vectors without meaning and does not,
// so the real model's ranking is not the words' doing.
TEST(MemoryByMeaning, TheSentenceModelRecallsThePetByItsMeaning) {
  ASSERT_TRUE(fs::exists(lanes::lane_assets::sentence_embed_model_for_tests()))
      << "the sentence-embedding model is missing - run scripts/setup";
  ASSERT_TRUE(fs::exists(lanes::lane_assets::sivo_embed_for_tests()))
      << "sivo-embed is missing - run scripts/setup";
  const std::string tiny = lanes::lane_assets::tiny_embed_model_for_tests().string();
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    const char* model_id;
    bool cat_first;
    const char* model_file;
  } cases[] = {
      {"the installed sentence model",
       {{"SIVORA_MEMORY_EMBEDDINGS", "1"}},
       "npu-minilm-qnn:all-minilm-l6-v2-f16.gguf:seq48:cpu",
       true,
       "all-minilm-l6-v2-f16.gguf"},
      {"the tiny random model",
       {{"SIVORA_MEMORY_EMBEDDINGS", "1"},
        {"SIVORA_MEMORY_EMBEDDING_CMD", lanes::lane_assets::sivo_embed_for_tests().string()},
        {"SIVORA_MEMORY_EMBEDDING_MODEL", tiny},
        {"SIVORA_MEMORY_EMBEDDING_VOCAB", tiny},
        {"SIVORA_MEMORY_EMBEDDING_EP", "cpu"}},
       "npu-minilm-qnn:tiny-embed.gguf:seq48:cpu",
       false,
       "tiny-embed.gguf"},
  };
  const char* unrelated[] = {"The boiler is serviced every October",
                             "Flat number is 42",
                             "Dentist appointment on Thursday at three",
                             "The train to Lyon leaves at noon",
                             "Prefers window seats on flights",
                             "The wifi password is on the fridge",
                             "Allergic to penicillin",
                             "Works from the Berlin office on Mondays",
                             "Sister lives in Porto",
                             "Car insurance renews in March",
                             "Favourite colour is green",
                             "Runs five kilometres on Sundays",
                             "Bank branch closes at four",
                             "The garden hose leaks at the tap",
                             "Reads science fiction before bed",
                             "Owes Sam twenty euros",
                             "Passport expires next year",
                             "Plays the cello in a quartet",
                             "Recycling goes out on Tuesday",
                             "Keeps spare keys with the neighbour"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryTwoAccountNode node(c.env);
    ASSERT_NO_FATAL_FAILURE(node.start());
    std::vector<const char*> entries(std::begin(unrelated), std::end(unrelated));
    entries.push_back("My cat is called Tom");
    for (const char* text : entries) {
      // Each save runs the embedding program once; a busy machine may take seconds for it.
      const auto saved = memory_call(node.port, "POST", "/api/memory", node.alex, json{{"value", text}}, 60s);
      ASSERT_TRUE(saved.second.contains("id")) << text << ": " << saved.first << " " << saved.second;
    }
    const std::string count_sql =
        "SELECT COUNT(*) FROM memory_embeddings WHERE model_id = '" + std::string(c.model_id) + "'";
    EXPECT_EQ(memory_recall_rows(node.data / "sivora.db", count_sql.c_str())[0], "21")
        << "every entry got its vector from the model";

    auto found =
        memory_call(node.port, "GET", "/api/memory/search?q=what%20is%20the%20name%20of%20my%20pet%3F",
                    node.alex, nullptr, 60s);
    ASSERT_EQ(found.first, 200) << found.second;
    ASSERT_TRUE(found.second.is_array() && !found.second.empty()) << found.second;
    const json& first = found.second[0];
    EXPECT_EQ(first["embedding_model"], c.model_id) << first;
    EXPECT_EQ(first["value"] == "My cat is called Tom", c.cat_first) << found.second.dump(1);
    // What the person is shown names the model file and the CPU our program runs on; the stored
    // key's "npu...qnn" is never its name.
    const auto stats = memory_call(node.port, "GET", "/api/memory/stats", node.alex);
    const json& embeddings = stats.second["embeddings"];
    EXPECT_EQ(embeddings["device"], "cpu") << embeddings;
    EXPECT_EQ(embeddings["model"], c.model_file) << embeddings;
    const std::string reason = embeddings.value("reason", "");
    EXPECT_NE(reason.find(" on the CPU with sivo-embed"), std::string::npos) << reason;
    EXPECT_EQ(reason.find("qnn"), std::string::npos) << reason;
    EXPECT_EQ(reason.find("npu"), std::string::npos) << reason;
    // The node keeps one running copy of the embedding program for its saves and questions.
    std::vector<std::string> serving;
    for (const auto& [pid, args] : child_processes(node.node->pid()))
      if (args.find("sivo-embed") != std::string::npos && args.find("--serve") != std::string::npos)
        serving.push_back(pid);
    EXPECT_EQ(serving.size(), 1u);
  }
}

// The counts of the last "[Recall] personal=" line in `out` that recalled a memory: where its
// question embeddings came from (all of them, computed early, kept, computed by the recall).
std::optional<std::array<int, 4>> last_recall_embedding_counts(const std::string& out) {
  static const std::regex line(
      R"(\[Recall\] personal=\S+ shelves=\d+ reach=\S+ lines=\d+ memories=([1-9]\d*) elapsed_ms=\d+ )"
      R"(question_embeddings=(\d+) early=(\d+) kept=(\d+) computed=(\d+))");
  std::optional<std::array<int, 4>> last;
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
    last = std::array<int, 4>{std::stoi((*it)[2]), std::stoi((*it)[3]), std::stoi((*it)[4]), std::stoi((*it)[5])};
  return last;
}

// A chat turn's recall with the sentence-embedding model: the turn computes its question's
// embeddings as soon as it knows its message, beside its other early work, and the recall takes
// those instead of asking the embedding program itself; its log line says where each came from.
TEST(MemoryByMeaning, AChatTurnsRecallTakesTheQuestionEmbeddingsItsTurnComputedEarly) {
  ASSERT_TRUE(fs::exists(lanes::lane_assets::sentence_embed_model_for_tests()))
      << "the sentence-embedding model is missing - run scripts/setup";
  ASSERT_TRUE(fs::exists(lanes::lane_assets::sivo_embed_for_tests()))
      << "sivo-embed is missing - run scripts/setup";
  RecordingStandInProvider provider("Noted.");
  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  NodeProcess node(headless_node_env(data, port, free_port(), {{"SIVORA_MEMORY_EMBEDDINGS", "1"}}), work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const std::string local_key = read_local_key(data);
  auto saved = post_json_with_local_key(port, local_key, "/api/providers",
                                        stand_in_provider_body(provider.port(), "sk-memory-e2e"));
  ASSERT_TRUE(saved && saved->status == 200) << (saved ? saved->body : node.output());
  auto remembered = post_json_with_local_key(port, local_key, "/api/memory",
                                             json{{"key", "user_cat"}, {"value", "my cat is called Tom"}}.dump(),
                                             60s);
  ASSERT_TRUE(remembered && json::parse(remembered->body, nullptr, false).contains("id"))
      << (remembered ? remembered->body : node.output());

  // A turn that meets the database writer held by the node's own background work goes without
  // memory; such a turn is asked again.
  std::optional<std::array<int, 4>> counts;
  for (int attempt = 0; attempt < 10 && !counts; ++attempt) {
    auto created = post_json_with_local_key(port, local_key, "/api/conversations", json{{"title", "pet"}}.dump());
    ASSERT_TRUE(created && created->status == 200);
    const int64_t cid = json::parse(created->body)["id"].get<int64_t>();
    auto streamed = post_json_with_local_key(
        port, local_key, "/api/chat/stream",
        json{{"conversation_id", cid},
             {"model", "standin/m1"},
             {"messages", {{{"role", "user"}, {"content", "What is my cat called?"}}}}}
            .dump(),
        60s);
    ASSERT_TRUE(streamed && streamed->status == 200) << node.output();
    counts = last_recall_embedding_counts(node.output());
  }
  ASSERT_TRUE(counts) << node.output();
  const auto [all, early, kept, computed] = *counts;
  EXPECT_GE(all, 1) << node.output();
  EXPECT_EQ(early, all) << node.output();
  EXPECT_EQ(kept, 0);
  EXPECT_EQ(computed, 0) << "the recall asked the embedding program itself";
  EXPECT_TRUE(node.output().find("[Recall] question embeddings computed early: texts=") != std::string::npos);
  EXPECT_NE(provider.bodies().back().find("my cat is called Tom"), std::string::npos);
}

// The same on the chat socket: the turn starts its question's embeddings with its other reads.
TEST(MemoryByMeaning, AChatSocketTurnsRecallTakesTheQuestionEmbeddingsItsTurnComputedEarly) {
  ASSERT_TRUE(fs::exists(lanes::lane_assets::sentence_embed_model_for_tests()))
      << "the sentence-embedding model is missing - run scripts/setup";
  testing::StubHttpServer lane(reading_lane(json{{"asks_about_own_past", true},
                                                 {"corrects_earlier_statement", false},
                                                 {"work_kind", "conversation"},
                                                 {"makes_media", "none"},
                                                 {"device_action", nullptr}}));
  // The turn waits for its pre-think read (the lane answers it at once), so the recall asks about
  // the person's own past as the record says: a turn that routes on the empty record leaves its
  // read beside the answer, and a recall that is not personal does not reach the person's facts.
  MemoryTwoAccountNode node(std::map<std::string, std::string>{{"SIVORA_MEMORY_EMBEDDINGS", "1"},
                                                               {"SIVO_CHAT_PRETHINK_WAIT_MS", "20000"}});
  node.lane = lane.port();
  ASSERT_NO_FATAL_FAILURE(node.start());
  ASSERT_EQ(memory_call(node.port, "POST", "/api/settings", node.alex,
                        json{{"active_model", "standin.gguf"}, {"chat_slots", "2"}})
                .first,
            200);
  ASSERT_TRUE(memory_call(node.port, "POST", "/api/memory", node.alex,
                          json{{"key", "pet"}, {"value", "Has a cat named Tom"}, {"pinned", true}}, 60s)
                  .second.contains("id"));
  auto opened = http::testing::connect_websocket(node.port, "/api/chat/ws?token=" + node.alex);
  ASSERT_EQ(opened.status, 101) << opened.error;
  std::optional<std::array<int, 4>> counts;
  for (int attempt = 0; attempt < 10 && !counts; ++attempt) {
    const auto created = memory_call(node.port, "POST", "/api/conversations", node.alex, json{{"title", "t"}});
    ASSERT_TRUE(created.second.contains("id")) << created.second;
    ASSERT_TRUE(opened.client->send_json(json{{"text", "What is the name of my cat?"},
                                              {"client_message_id", "m-" + std::to_string(attempt)},
                                              {"cid", created.second["id"]}}));
    ASSERT_TRUE(opened.client->read_until_type("done", 60s).found) << node.node->output();
    counts = last_recall_embedding_counts(node.node->output());
  }
  ASSERT_TRUE(counts) << node.node->output();
  const auto [all, early, kept, computed] = *counts;
  EXPECT_GE(all, 1) << node.node->output();
  EXPECT_EQ(early, all) << node.node->output();
  EXPECT_EQ(kept, 0);
  EXPECT_EQ(computed, 0) << "the recall asked the embedding program itself";
}

TEST(MemoryRoutes, TheInboxIsTheOwnersAndAKeptItemBecomesTheirFact) {
  MemoryTwoAccountNode two;
  ASSERT_NO_FATAL_FAILURE(two.start());
  const uint16_t port = two.port;
  const std::string& alex = two.alex;
  const std::string& robin = two.robin;

  EXPECT_EQ(memory_call(port, "POST", "/api/memory/inbox", robin, json{{"content", "sneaky"}}).first, 403);
  EXPECT_EQ(memory_call(port, "GET", "/api/memory/inbox", robin).first, 403);
  EXPECT_EQ(
      memory_call(port, "POST", "/api/memory/inbox/resolve", robin, json{{"id", 1}, {"keep", true}}).first,
      403);

  EXPECT_EQ(memory_call(port, "POST", "/api/memory/inbox", alex, json{{"content", "   "}}).second,
            (json{{"error", "content required"}}));
  auto added = memory_call(port, "POST", "/api/memory/inbox", alex,
                           json{{"content", "  Likes green tea  "}, {"media_path", "/etc/passwd"}});
  ASSERT_TRUE(added.second.contains("id")) << added.second;
  EXPECT_EQ(memory_call(port, "POST", "/api/memory/inbox", alex, json{{"content", "Likes green tea"}}).second,
            added.second);
  auto listed = memory_call(port, "GET", "/api/memory/inbox", alex);
  ASSERT_EQ(listed.second["items"].size(), 1u) << listed.second;
  EXPECT_EQ(listed.second["items"][0]["content"], "Likes green tea");
  EXPECT_EQ(listed.second["items"][0]["source"], "user");
  EXPECT_EQ(listed.second["items"][0]["media_path"], nullptr);

  EXPECT_EQ(memory_call(port, "POST", "/api/memory/inbox/resolve", alex, json{{"id", "1"}}).second,
            (json{{"error", "id required"}}));
  auto kept = memory_call(port, "POST", "/api/memory/inbox/resolve", alex,
                          json{{"id", added.second["id"]}, {"keep", true}});
  ASSERT_EQ(kept.second["ok"], true) << kept.second;
  auto entries = memory_call(port, "GET", "/api/memory", alex);
  ASSERT_EQ(entries.second.size(), 1u) << entries.second;
  EXPECT_EQ(entries.second[0]["value"], "Likes green tea");
  EXPECT_EQ(entries.second[0]["id"], kept.second["memory_id"]);
  EXPECT_EQ(memory_call(port, "GET", "/api/memory", robin).second, json::array());
  EXPECT_EQ(memory_call(port, "GET", "/api/memory/inbox", alex).second["items"], json::array());
}

TEST(LearningRoutes, CandidatesAreTheOwnersProvenPortableLessons) {
  MemoryTwoAccountNode two;
  ASSERT_NO_FATAL_FAILURE(two.start());
  const uint16_t port = two.port;
  const fs::path& data = two.data;
  const std::string& alex = two.alex;

  const json empty = {{"candidates", json::array()},
                      {"min_wins", 2},
                      {"max_losses", 0},
                      {"max_guard_kills", 0},
                      {"total_entries", 0}};
  EXPECT_EQ(memory_call(port, "GET", "/api/learning/candidates", alex).second, empty);

  // The operator's store as it keeps it under the owner's settings row.
  const json store = {{"learnings",
                       {{{"id", "two-wins"},
                         {"task_description", std::string(250, 't')},
                         {"learned_pattern", "Run the tests first"},
                         {"wins", 2},
                         {"last_outcome_at", 10}},
                        {{"id", "one-win"}, {"learned_pattern", "x"}, {"wins", 1}},
                        {{"id", "lost"}, {"learned_pattern", "x"}, {"wins", 4}, {"losses", 1}},
                        {{"id", "has-status"}, {"learned_pattern", "x"}, {"wins", 9}, {"status", "promoted"}},
                        {{"id", "tmp-path"}, {"learned_pattern", "files in /tmp/work"}, {"wins", 9}},
                        {{"id", "five-old"}, {"learned_pattern", "a"}, {"wins", 5}, {"last_outcome_at", 100}},
                        {{"id", "five-new"}, {"learned_pattern", "b"}, {"wins", 5}, {"last_outcome_at", 200}},
                        {{"id", "six"}, {"learned_pattern", "c"}, {"wins", 6}, {"last_outcome_at", 1}}}}};
  std::string sql =
      "INSERT INTO settings (user_id, key, value) VALUES (1, 'learning_store_v2', '" + store.dump() + "')";
  memory_recall_exec(data / "sivora.db", sql.c_str());

  auto listed = memory_call(port, "GET", "/api/learning/candidates?min_wins=word", alex);
  ASSERT_EQ(listed.first, 200);
  EXPECT_EQ(listed.second["min_wins"], 2);
  EXPECT_EQ(listed.second["total_entries"], 8);
  std::vector<std::string> ids;
  for (const auto& c : listed.second["candidates"]) ids.push_back(c["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"six", "five-new", "five-old", "two-wins"})) << listed.second;
  EXPECT_EQ(listed.second["candidates"][3]["task"].get<std::string>().size(), 200u);

  // The store is the device's: another signed-in account reads the same candidates.
  EXPECT_EQ(memory_call(port, "GET", "/api/learning/candidates?min_wins=word", two.robin).second,
            listed.second);

  auto loose = memory_call(port, "GET", "/api/learning/candidates?min_wins=1&max_losses=1", alex);
  EXPECT_EQ(loose.second["candidates"].size(), 6u) << loose.second;
  // A threshold is read by its digits, leading zeros and all; one past 32 bits is the default.
  auto padded = memory_call(port, "GET", "/api/learning/candidates?min_wins=000000000001&max_losses=01", alex);
  EXPECT_EQ(padded.second["min_wins"], 1);
  EXPECT_EQ(padded.second["candidates"], loose.second["candidates"]);
  EXPECT_EQ(memory_call(port, "GET", "/api/learning/candidates?min_wins=4294967296", alex).second["min_wins"], 2);
  EXPECT_EQ(memory_call(port, "GET", "/api/learning/candidates?min_wins=%2B1", alex).second["min_wins"], 1)
      << "a number may carry its plus sign";

  // Without a token the router refuses, as for every route that needs one.
  auto anonymous = http_send(port, "GET", "/api/learning/candidates", {}, "");
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);
  EXPECT_EQ(json::parse(anonymous->body, nullptr, false),
            (json{{"error", "Authentication required. Use /auth/login first."}, {"ok", false}}));
}

}  // namespace
}  // namespace sivo::e2e
