// The librarian routes through the built binary. The node starts the memory judge as its own
// child (the scripted stand-in engine, on the port the node is told) with a per-launch key; the
// owner's run keeps, drops and leaves inbox items as the judge says; re-scoping unfiles a memory
// filed in another scope, with the judge bypassed once a trial measured it as not earning its place;
// a second account is refused on every librarian and inbox route. A memory
// a chat turn saves is filed by the librarian through the main lane once the turn is over.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/closed_port.h"
#include "core/testing/stub_http_server.h"
#include "node_harness.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

std::pair<int, json> librarian_call(uint16_t port, const std::string& method, const std::string& path,
                                    const std::string& token, const json& body = nullptr) {
  std::vector<std::pair<std::string, std::string>> headers{{"Authorization", "Bearer " + token}};
  if (!body.is_null()) headers.emplace_back("Content-Type", "application/json");
  auto reply = http_send(port, method, path, headers, body.is_null() ? "" : body.dump(), 60s);
  return reply ? std::pair{reply->status, json::parse(reply->body, nullptr, false)} : std::pair{0, json()};
}

// Runs statements on the node's database file, as another program on the machine would; the first
// column of the last row of the last statement, or "" when there is none. A failure fails the test.
std::string librarian_sql(const fs::path& db_file, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string last;
  EXPECT_EQ(sqlite3_open(db_file.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  // The memory table's change triggers ask the node whether a peer's change is being applied.
  sqlite3_create_function(
      db, "sivo_sync_applying", 0, SQLITE_UTF8, nullptr,
      [](sqlite3_context* c, int, sqlite3_value**) { sqlite3_result_int(c, 0); }, nullptr, nullptr);
  const char* rest = sql.c_str();
  while (rest && *rest) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, rest, -1, &st, &rest) != SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(db) << ": " << sql;
      break;
    }
    if (!st) break;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      last = t ? reinterpret_cast<const char*>(t) : "NULL";
    }
    if (rc != SQLITE_DONE) ADD_FAILURE() << sqlite3_errmsg(db) << ": " << sql;
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return last;
}

TEST(MemoryLibrarian, TheOwnersRunAsksTheNodesOwnJudgeAndOthersAreRefused) {
  TempDir work;
  const fs::path data = work.path() / "data";
  const fs::path engine = work.path() / "engine" / "llama-server";
  fs::create_directories(engine.parent_path());
  fs::copy_file(fs::path(SIVO_STANDIN_ENGINE), engine);
  ::chmod(engine.c_str(), 0700);
  const fs::path model = work.path() / "judge.gguf";
  std::ofstream(model) << "GGUF";
  std::ofstream(engine.parent_path() / "answers.json")
      << json::array(
             {json::array(
                  {"KEEPME",
                   R"({"keep": true, "scope": "general", "section": "ÉTÉ/Chats", "text": "The cat is Tom"})"}),
              json::array({"DROPME", R"({"keep": false})"}), json::array({"USERDROP", R"({"keep": false})"})})
             .dump();
  const uint16_t port = free_port();
  const uint16_t judge = free_port();
  NodeProcess node(headless_node_env(data, port, free_port(),
                                     {{"SIVO_LLAMA_SERVER_BIN", engine.string()},
                                      {"SIVO_MEMORY_GGUF", model.string()},
                                      {"SIVO_MEMORY_JUDGE_PORT", std::to_string(judge)}}),
                   work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo] Sign in: http://127.0.0.1:", 20s)) << node.output();
  const TwoAccountTokens tokens = sign_in_owner_and_guest(port, node.output());
  const std::string& owner = tokens.owner;
  const std::string& guest = tokens.guest;
  ASSERT_FALSE(owner.empty() || guest.empty()) << node.output();

  for (const char* path : {"/api/memory/librarian/run", "/api/memory/librarian/refile",
                           "/api/memory/librarian/rescope", "/api/memory/inbox"})
    EXPECT_EQ(librarian_call(port, "POST", path, guest, json{{"content", "x"}}).first, 403) << path;

  // The judge names an existing section in other letters (and a sub-section that is not there
  // yet): the kept memory is filed under it, whatever the case.
  const fs::path db_file = data / "sivora.db";
  librarian_sql(db_file, "INSERT INTO memory_sections (user_id, scope, name) VALUES (1, 'general', 'été')");
  const json items[] = {{{"content", "KEEPME my cat is called Tom"}, {"source", "user"}},
                        {{"content", "DROPME chatter of a run"}, {"source", "operator"}},
                        {{"content", "USERDROP my own words"}},
                        {{"content", "what is the time now"}}};
  for (const json& item : items)
    ASSERT_TRUE(librarian_call(port, "POST", "/api/memory/inbox", owner, item).second.contains("id"));

  auto run = librarian_call(port, "POST", "/api/memory/librarian/run", owner);
  ASSERT_EQ(run.first, 200) << run.second;
  EXPECT_EQ(run.second, (json{{"filed", 0}, {"split", 0}, {"inbox_kept", 1}, {"inbox_dropped", 2}}))
      << node.output();
  auto pending = librarian_call(port, "GET", "/api/memory/inbox", owner);
  ASSERT_EQ(pending.second["items"].size(), 1u) << pending.second;
  EXPECT_EQ(pending.second["items"][0]["content"], "USERDROP my own words");
  auto listed = librarian_call(port, "GET", "/api/memory", owner);
  ASSERT_EQ(listed.second.size(), 1u) << listed.second;
  EXPECT_EQ(listed.second[0]["value"], "The cat is Tom");
  EXPECT_EQ(listed.second[0]["verbatim"], "KEEPME my cat is called Tom");
  EXPECT_EQ(librarian_sql(db_file, "SELECT p.name || '/' || s.name FROM memory m JOIN memory_sections s ON s.id = "
                                   "m.section_id JOIN memory_sections p ON p.id = s.parent_id"),
            "été/chats");
  EXPECT_EQ(librarian_call(port, "GET", "/api/memory", guest).second, json::array());
  EXPECT_TRUE(node.wait_for_line(
      "[sivo-memory-1.0] starting memory-judgment lane on port " + std::to_string(judge), 1s));
  std::ifstream starts(engine.parent_path() / "starts.log");
  std::string start;
  ASSERT_TRUE(std::getline(starts, start));
  EXPECT_NE(start.find("--port " + std::to_string(judge) + " --host 127.0.0.1"), std::string::npos) << start;
  EXPECT_NE(start.find("--api-key"), std::string::npos) << "the judge runs with a per-launch key";
  EXPECT_FALSE(std::getline(starts, start)) << "one start for the whole run";

  // A memory of the owner filed in an agent's section belongs in general: the rescope finds it.
  const std::string memory_id = listed.second[0]["id"].dump();
  const std::string owner_id = librarian_sql(db_file, "SELECT user_id FROM memory WHERE id = " + memory_id);
  librarian_sql(db_file, "INSERT INTO memory_sections (user_id, scope, name) VALUES (" + owner_id +
                             ", 'operator', 'projects'); UPDATE memory SET section_id = (SELECT id FROM "
                             "memory_sections WHERE scope = 'operator' AND name = 'projects') WHERE id = " +
                             memory_id);
  auto dry = librarian_call(port, "POST", "/api/memory/librarian/rescope?apply=on", owner);
  EXPECT_EQ(dry.second["dry"], true);
  EXPECT_EQ(dry.second["found"], 1) << dry.second;
  EXPECT_EQ(dry.second["rows"][0]["was_on"], "operator/projects");
  // The judge measured as not earning its place for this work is bypassed from the next call on.
  const json trial = {{"helper", "memory"},
                      {"work_class", "memory_judge"},
                      {"held_out_set_id", "refile-12"},
                      {"with_helper", {{"runs", 10}, {"whole_task_successes", 6}, {"total_ms", 1000}}},
                      {"without_helper", {{"runs", 10}, {"whole_task_successes", 6}, {"total_ms", 1000}}}};
  ASSERT_EQ(librarian_call(port, "POST", "/api/helpers/trial", owner, trial).second["ok"], true);
  auto refile = librarian_call(port, "POST", "/api/memory/librarian/refile", owner);
  EXPECT_EQ(refile.second["dry_run"], true);
  EXPECT_EQ(refile.second["scanned"], 1) << refile.second;
  EXPECT_TRUE(node.wait_for_line("[helpers] the memory judge was not asked: \tmeasured refile-12:", 5s))
      << node.output();
  auto applied = librarian_call(port, "POST", "/api/memory/librarian/rescope?apply=yes", owner);
  EXPECT_EQ(applied.second["unfiled"], 1) << applied.second;
  EXPECT_EQ(librarian_sql(db_file, "SELECT COALESCE(section_id, 'none') FROM memory WHERE id = " + memory_id),
            "none");
}

// The main lane where the tiny model cannot give a filing: it answers the librarian's chat
// completion by filing the first entry its prompt lists under "pets" in general, and refuses
// every other request. Each librarian request body is kept. As a local Ollama server it speaks
// Ollama's wire instead: its model list names `models`, and the filing comes from /api/chat.
class ScriptedFilingLane {
 public:
  explicit ScriptedFilingLane(std::vector<std::string> ollama_models = {})
      : ollama_(!ollama_models.empty()),
        models_(std::move(ollama_models)),
        server_([this](const testing::StubRequest& r, testing::StubConnection& c) {
          if (ollama_ && r.target == "/api/tags") {
            json listed = json::array();
            for (const std::string& name : models_) listed.push_back({{"name", name}});
            c.send_response(200, "application/json", json{{"models", listed}}.dump());
            return;
          }
          const json body = json::parse(r.body, nullptr, false);
          const std::string prompt =
              body.is_object() && body.contains("messages") ? body["messages"][0].value("content", "") : "";
          std::smatch entry;
          if (r.target != (ollama_ ? "/api/chat" : "/v1/chat/completions") ||
              prompt.find("You are the memory librarian. Assign") != 0 ||
              !std::regex_search(prompt, entry, std::regex(R"(\n(\d+) \(from [a-z]+\): )"))) {
            c.send_response(404, "application/json", "{}");
            return;
          }
          {
            std::lock_guard lock(mutex_);
            bodies_.push_back(body);
          }
          const std::string filing =
              R"([{"id": )" + entry[1].str() + R"(, "scope": "general", "section": "pets"}])";
          const json message = {{"role", "assistant"}, {"content", filing}};
          c.send_response(200, "application/json",
                          (ollama_ ? json{{"message", message}, {"done", true}}
                                   : json{{"choices", {{{"message", message}}}}})
                              .dump());
        }) {}
  uint16_t port() const { return server_.port(); }
  std::vector<json> bodies() const {
    std::lock_guard lock(mutex_);
    return bodies_;
  }

 private:
  const bool ollama_;
  const std::vector<std::string> models_;
  mutable std::mutex mutex_;
  std::vector<json> bodies_;
  testing::StubHttpServer server_;  // last: it stops before the members its handler uses
};

// A chat turn of the owner, answered by a stand-in provider, that asks the node to remember a fact.
void save_a_memory_in_a_chat_turn(uint16_t port, const std::string& local_key, uint16_t provider_port) {
  auto saved = post_json_with_local_key(port, local_key, "/api/providers",
                                        stand_in_provider_body(provider_port, "sk-filing-e2e"));
  ASSERT_TRUE(saved && saved->status == 200) << (saved ? saved->body : "no answer");
  auto created =
      post_json_with_local_key(port, local_key, "/api/conversations", json{{"title", "pets"}}.dump());
  ASSERT_TRUE(created && created->status == 200);
  const int64_t cid = json::parse(created->body)["id"].get<int64_t>();
  auto streamed = post_json_with_local_key(
      port, local_key, "/api/chat/stream",
      json{{"conversation_id", cid},
           {"model", "standin/m1"},
           {"messages", {{{"role", "user"}, {"content", "Please remember that my cat is called Tom"}}}}}
          .dump());
  ASSERT_TRUE(streamed && streamed->status == 200);
}

TEST(MemoryLibrarian, AMemoryAChatTurnSavedIsFiledThroughTheMainLane) {
  RecordingStandInProvider provider("Noted.");
  ScriptedFilingLane lane;
  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  NodeProcess node(headless_node_env(data, port, lane.port()), work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  save_a_memory_in_a_chat_turn(port, read_local_key(data), provider.port());
  if (HasFatalFailure()) FAIL() << node.output();

  // The turn saves what it was asked to remember and, as a personal fact, the same words about the
  // person; the main lane files the first, the personal fact has its own section.
  ASSERT_TRUE(node.wait_for_line("[Sivo-Librarian] filed 2 memories into the wheel", 30s)) << node.output();
  const fs::path db_file = data / "sivora.db";
  EXPECT_EQ(librarian_sql(db_file,
                          "SELECT group_concat(m.value || ' in ' || s.scope || ':' || s.name, ' | ') FROM "
                          "(SELECT * FROM memory ORDER BY value) m JOIN memory_sections s ON s.id = "
                          "m.section_id"),
            "Remembered: my cat is called Tom in general:pets | my cat is called Tom in general:user");
  EXPECT_EQ(librarian_sql(db_file,
                          "SELECT group_concat(scope || ':' || section || ':' || memory_text, ' | ') FROM "
                          "(SELECT * FROM librarian_pairs ORDER BY section)"),
            "general:pets:Remembered: my cat is called Tom | general:user:my cat is called Tom");
  const std::vector<json> asked = lane.bodies();
  ASSERT_EQ(asked.size(), 1u) << "one pass for the one saved memory";
  EXPECT_EQ(asked[0]["stream"], false);
  EXPECT_EQ(asked[0]["max_tokens"], 512);
  EXPECT_NE(asked[0]["messages"][0]["content"].get<std::string>().find("my cat is called Tom"),
            std::string::npos);
  EXPECT_EQ(provider.bodies().size(), 1u) << "the turn itself was answered by the provider";
  // The call went through the node's admission of background model calls.
  auto health = health_report(port);
  ASSERT_TRUE(health && health->status == 200);
  const json admission = json::parse(health->body, nullptr, false)["work_admission"];
  EXPECT_EQ(admission["background_admitted"], 1) << admission;
  EXPECT_EQ(admission["background_deferred"], 0) << admission;
  EXPECT_EQ(admission["background_active"], 0) << admission;
}

// With the main lane failing, the filing goes to the first local Ollama server of the node's list
// that lists a model: a refused port and a server with no models are passed over, and the model
// taken is the preferred one it lists, as the server spells it.
TEST(MemoryLibrarian, AFilingTheMainLaneFailsIsAnsweredByTheFirstOllamaServerWithAModel) {
  RecordingStandInProvider provider("Noted.");
  testing::StubHttpServer failing_lane([](const testing::StubRequest&, testing::StubConnection& c) {
    c.send_response(500, "application/json", R"({"error":"lane down"})");
  });
  const testing::RefusingLoopbackPort refused;
  testing::StubHttpServer no_models([](const testing::StubRequest& r, testing::StubConnection& c) {
    c.send_response(r.target == "/api/tags" ? 200 : 404, "application/json", R"({"models":[]})");
  });
  ScriptedFilingLane ollama({"llama3.2:3b", "QWEN2.5:7B", "mistral:7b"});
  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  const std::string ports = std::to_string(refused.port()) + "," + std::to_string(no_models.port()) + "," +
                            std::to_string(ollama.port());
  NodeProcess node(headless_node_env(data, port, failing_lane.port(), {{"SIVO_OLLAMA_SERVICE_PORTS", ports}}),
                   work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  save_a_memory_in_a_chat_turn(port, read_local_key(data), provider.port());
  if (HasFatalFailure()) FAIL() << node.output();

  ASSERT_TRUE(node.wait_for_line("[Sivo-Librarian] filed 2 memories into the wheel", 30s)) << node.output();
  const std::vector<json> asked = ollama.bodies();
  ASSERT_EQ(asked.size(), 1u) << node.output();
  EXPECT_EQ(asked[0]["model"], "QWEN2.5:7B") << "qwen2.5:7b ranks above llama3.2:3b; the case is the server's";
  EXPECT_EQ(asked[0]["stream"], false);
  EXPECT_EQ(librarian_sql(data / "sivora.db",
                          "SELECT group_concat(s.name, ',') FROM (SELECT * FROM memory ORDER BY value) m JOIN "
                          "memory_sections s ON s.id = m.section_id"),
            "pets,user");
}

TEST(MemoryLibrarian, MediaIsServedOnlyFromTheMediaFoldersAndTheAccountsRows) {
  TempDir work;
  const fs::path data = work.path() / "data";
  const fs::path uploads = work.path() / "share" / "app.sivora.desktop" / "uploads";
  fs::create_directories(uploads);
  std::ofstream(uploads / "cat.png") << "PNGBYTES";
  std::ofstream(uploads / "gone.jpg") << "JPG";
  const uint16_t port = free_port();
  NodeProcess node(headless_node_env(data, port), work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo] Sign in: http://127.0.0.1:", 20s)) << node.output();
  const TwoAccountTokens tokens = sign_in_owner_and_guest(port, node.output());
  const std::string& owner = tokens.owner;
  const std::string& guest = tokens.guest;
  ASSERT_FALSE(owner.empty() || guest.empty()) << node.output();

  auto add = [&](const std::string& content, const std::string& media) {
    return librarian_call(port, "POST", "/api/memory/inbox", owner,
                          json{{"content", content}, {"media_path", media}})
        .second["id"]
        .get<int64_t>();
  };
  const int64_t cat = add("a photo of the cat", (uploads / "cat.png").string());
  const int64_t outside = add("a system file", "/etc/hostname");
  const int64_t gone = add("a photo that will go", (uploads / "gone.jpg").string());
  auto media = [&](const std::string& query, const std::string& token) {
    return http_request(port, "GET", "/api/memory/media?" + query, {{"Authorization", "Bearer " + token}});
  };
  auto served = media("inbox=" + std::to_string(cat), owner);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(served->body, "PNGBYTES");
  EXPECT_EQ(served->headers["content-type"], "image/png");
  EXPECT_EQ(media("inbox=" + std::to_string(outside), owner)->body, "no media")
      << "a path outside is not stored";
  // The content type follows the path's ending, exactly as written.
  const std::pair<const char*, const char*> types[] = {{"shot.JPG", "application/octet-stream"},
                                                       {"shot.jpeg", "image/jpeg"},
                                                       {"face.webp", "image/webp"},
                                                       {"clip.mp4", "video/mp4"},
                                                       {"song.mp3", "audio/mpeg"},
                                                       {"note.wav", "audio/wav"},
                                                       {"wave.gif", "application/octet-stream"},
                                                       {"talk.ogg", "application/octet-stream"}};
  for (const auto& [name, type] : types) {
    std::ofstream(uploads / name) << name;
    auto typed =
        media("inbox=" + std::to_string(add(std::string("file ") + name, (uploads / name).string())), owner);
    ASSERT_TRUE(typed) << name;
    EXPECT_EQ(typed->status, 200) << name;
    EXPECT_EQ(typed->body, name);
    EXPECT_EQ(typed->headers["content-type"], type) << name;
  }

  auto kept =
      librarian_call(port, "POST", "/api/memory/inbox/resolve", owner, json{{"id", cat}, {"keep", true}});
  const std::string memory = kept.second["memory_id"].dump();
  auto from_memory = media("id=" + memory + "&inbox=" + std::to_string(outside), owner);
  EXPECT_EQ(from_memory->status, 200);
  EXPECT_EQ(from_memory->body, "PNGBYTES");
  auto foreign = media("id=" + memory, guest);
  EXPECT_EQ(foreign->status, 404);
  EXPECT_EQ(foreign->body, "no media") << "another account's rows are not served";

  fs::remove(uploads / "gone.jpg");
  auto unreadable = media("id=abc&inbox=" + std::to_string(gone), owner);
  EXPECT_EQ(unreadable->status, 404);
  EXPECT_EQ(unreadable->body, "media unreadable");
  // A path written into the row by something else, outside the media folders, is never read.
  librarian_sql(data / "sivora.db", "UPDATE memory SET media_path = '/etc/hostname' WHERE id = " + memory);
  EXPECT_EQ(media("id=" + memory, owner)->body, "no media");
}

}  // namespace
}  // namespace sivo::e2e
