// The conversation tools through the built node over HTTP with bearer tokens: fork and export,
// ratings, chat projects, the chat commands, the test e-mail (received by a mail sink on Debian's
// python3 smtpd module) and the owner's context plan. A second account's ids give 404 or nothing
// and change nothing.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "node_harness.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Runs one statement on the node's database file from outside, as another writer of the file.
bool write_node_database(const fs::path& db_file, const std::string& sql) {
  sqlite3* db = nullptr;
  bool ok = false;
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  sqlite3_close(db);
  return ok;
}

// The first column of the first row as an integer, -1 without one.
int64_t read_node_int(const fs::path& db_file, const std::string& sql) {
  sqlite3* db = nullptr;
  int64_t value = -1;
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      value = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return value;
}

class ConversationToolsOverHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = std::make_unique<NodeProcess>(headless_node_env(work_.path() / "data", port_), work_.path());
    ASSERT_TRUE(node_->wait_for_line("[Sivo] Sign in: http://127.0.0.1:", 20s)) << node_->output();
    const TwoAccountTokens tokens = sign_in_owner_and_guest(port_, node_->output());
    ASSERT_FALSE(tokens.owner.empty() || tokens.guest.empty()) << node_->output();
    owner_ = tokens.owner;
    guest_ = tokens.guest;
  }

  struct Answer {
    int status = 0;
    nlohmann::json json;
    std::string body;
    std::map<std::string, std::string> headers;
  };
  Answer ask(const std::string& method, const std::string& path, const std::string& token,
             const std::string& body = "", std::chrono::milliseconds limit = 5s) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    auto reply = http_send(port_, method, path, headers, body, limit);
    if (!reply) return {};
    return {reply->status, json::parse(reply->body, nullptr, false), reply->body, reply->headers};
  }

  // A conversation of the token's account holding the messages (role, content) in order.
  int64_t conversation_with(const std::string& token, const std::string& title,
                            const std::vector<std::pair<std::string, std::string>>& messages) {
    auto created = ask("POST", "/api/conversations", token, json{{"title", title}}.dump());
    EXPECT_EQ(created.status, 200) << created.body;
    const int64_t id = created.json["id"];
    for (const auto& [role, content] : messages)
      EXPECT_EQ(ask("POST", "/api/conversations/" + std::to_string(id) + "/messages", token,
                    json{{"role", role}, {"content", content}}.dump())
                    .status,
                200);
    return id;
  }

  json messages_of(const std::string& token, int64_t id) {
    return ask("GET", "/api/conversations/" + std::to_string(id) + "/messages?limit=100", token).json;
  }

  fs::path db_file() const { return work_.path() / "data" / "sivora.db"; }

  TempDir work_;
  uint16_t port_ = free_port();
  std::unique_ptr<NodeProcess> node_;
  std::string owner_;
  std::string guest_;
};

std::vector<std::string> contents_of(const json& page) {
  std::vector<std::string> out;
  const json& items = page.is_array() ? page : page["messages"];
  for (const json& m : items) out.push_back(m["content"]);
  return out;
}

TEST_F(ConversationToolsOverHttp, ForkAndExportOfOwnConversationsOnly) {
  const int64_t trip = conversation_with(
      owner_, "Trip",
      {{"user", "one"}, {"assistant", "two"}, {"user", "three"}, {"tool", "four"}, {"assistant", "five"}});
  const std::string base = "/api/conversations/" + std::to_string(trip);

  struct ForkCase {
    const char* name;
    std::string path;
    std::string body;
    int64_t fork_at;
    int64_t copied;
    std::string title;
  };
  const ForkCase cases[] = {
      {"api, two", base + "/fork", R"({"fork_at":2})", 2, 2,
       "Fork of #" + std::to_string(trip) + " at msg 2"},
      {"api, negative", base + "/fork", R"({"fork_at":-1})", 0, 0,
       "Fork of #" + std::to_string(trip) + " at msg 0"},
      {"api, beyond", base + "/fork", R"({"fork_at":50})", 50, 5,
       "Fork of #" + std::to_string(trip) + " at msg 50"},
      {"chat, all", "/chat/conversations/" + std::to_string(trip) + "/fork", "", 5, 5,
       "Fork of #" + std::to_string(trip)},
  };
  const std::vector<std::string> all = {"one", "two", "three", "four", "five"};
  for (const ForkCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto forked = ask("POST", c.path, owner_, c.body.empty() ? "" : c.body);
    ASSERT_EQ(forked.status, 200) << forked.body;
    EXPECT_EQ(forked.json["fork_at"], c.fork_at);
    EXPECT_EQ(forked.json["messages_copied"], c.copied);
    EXPECT_EQ(forked.json["original_id"], trip);
    const int64_t fork_id = forked.json["forked_conversation_id"];
    EXPECT_EQ(forked.json["id"], fork_id);
    EXPECT_EQ(ask("GET", "/api/conversations/" + std::to_string(fork_id), owner_).json["title"], c.title);
    EXPECT_EQ(contents_of(messages_of(owner_, fork_id)),
              std::vector<std::string>(all.begin(), all.begin() + c.copied));
  }

  // Markdown by default and for anything but "json"; JSON on request.
  auto markdown = ask("GET", base + "/export", owner_);
  ASSERT_EQ(markdown.status, 200);
  EXPECT_EQ(markdown.headers["content-type"], "text/markdown; charset=utf-8");
  EXPECT_EQ(markdown.headers["content-disposition"],
            "attachment; filename=\"conversation_" + std::to_string(trip) + ".md\"");
  EXPECT_TRUE(
      markdown.body.starts_with("# Trip\n\nConversation ID: " + std::to_string(trip) + "\n\n---\n\n"));
  EXPECT_NE(markdown.body.find("### **Sivo** ("), std::string::npos);
  EXPECT_NE(markdown.body.find("### tool ("), std::string::npos);
  EXPECT_EQ(ask("GET", base + "/export?format=JSON", owner_).headers["content-type"],
            "text/markdown; charset=utf-8");
  auto as_json = ask("GET", base + "/export?format=json", owner_);
  EXPECT_EQ(as_json.headers["content-disposition"],
            "attachment; filename=\"conversation_" + std::to_string(trip) + ".json\"");
  EXPECT_NE(as_json.body.find("\n  \"conversation_id\""), std::string::npos) << "pretty-printed";
  EXPECT_EQ(as_json.json["title"], "Trip");
  EXPECT_EQ(contents_of(as_json.json), all);
  auto plain = ask("GET", "/chat/conversations/" + std::to_string(trip) + "/export", owner_);
  EXPECT_EQ(plain.status, 200);
  EXPECT_FALSE(plain.headers.contains("content-disposition"));
  EXPECT_EQ(contents_of(plain.json), all);

  // Another account: no fork, no export, and nothing written.
  const int64_t conversations = read_node_int(db_file(), "SELECT COUNT(*) FROM conversations");
  const int64_t messages = read_node_int(db_file(), "SELECT COUNT(*) FROM messages");
  EXPECT_EQ(ask("POST", base + "/fork", guest_, R"({"fork_at":2})").status, 404);
  EXPECT_EQ(ask("POST", "/chat/conversations/" + std::to_string(trip) + "/fork", guest_).status, 404);
  EXPECT_EQ(ask("GET", base + "/export", guest_).status, 404);
  auto foreign_plain = ask("GET", "/chat/conversations/" + std::to_string(trip) + "/export", guest_);
  EXPECT_EQ(foreign_plain.status, 200);
  EXPECT_TRUE(foreign_plain.json.contains("error"));
  EXPECT_FALSE(foreign_plain.json.contains("messages"));
  EXPECT_EQ(read_node_int(db_file(), "SELECT COUNT(*) FROM conversations"), conversations);
  EXPECT_EQ(read_node_int(db_file(), "SELECT COUNT(*) FROM messages"), messages);
}

TEST_F(ConversationToolsOverHttp, RatingsBecomeLessonsAndRateTheNewestLearning) {
  const int64_t rated = conversation_with(owner_, "Rated", {{"user", "q"}, {"assistant", "a"}});
  // The learning store as the lesson writer keeps it: two lessons of the rated conversation.
  const std::string store = json{
      {"learnings",
       json::array({json{{"conversation_id", rated}, {"timestamp", "200"}, {"lesson", "newer"}},
                    json{{"conversation_id", rated}, {"timestamp", "100"}, {"lesson", "older"}}})},
      {"max_entries", 50}}.dump();
  ASSERT_TRUE(write_node_database(
      db_file(),
      "INSERT INTO settings (user_id, key, value) VALUES (1, 'learning_store_v2', '" + store + "')"));

  struct Case {
    const char* name;
    json body;
    std::string key;
    int rating;
  };
  const Case cases[] = {
      {"good with an id",
       json{{"rating", "GOOD"}, {"rating_id", "r-1"}, {"conversation_id", rated}, {"text", "a"}},
       "rating_r-1", 1},
      {"bad without an id",
       json{{"rating", "bad"}, {"conversation_id", rated}, {"message_id", 9}, {"feedback", "  too long  "}},
       "rating_" + std::to_string(rated) + "_9", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = ask("POST", "/api/ratings", owner_, c.body.dump());
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.json["ok"], true) << answer.body;
    EXPECT_EQ(answer.json["key"], c.key);
    auto memories = ask("GET", "/api/memory", owner_).body;
    EXPECT_NE(memories.find(c.key), std::string::npos) << memories;
    const int64_t rating = read_node_int(
        db_file(),
        "SELECT json_extract(value, '$.learnings[0].user_rating') FROM settings WHERE user_id = 1 AND "
        "key = 'learning_store_v2'");
    EXPECT_EQ(rating, c.rating);
    EXPECT_EQ(read_node_int(db_file(),
                            "SELECT json_type(value, '$.learnings[1].user_rating') IS NULL FROM settings "
                            "WHERE user_id = 1 AND key = 'learning_store_v2'"),
              1);
  }
  EXPECT_NE(ask("GET", "/api/memory", owner_).body.find("User feedback: too long."), std::string::npos);
  EXPECT_EQ(ask("POST", "/api/ratings", owner_, R"({"rating":"meh"})").json["error"],
            "rating must be good or bad");

  // Another account rating the same conversation writes its own memory and leaves the owner's
  // learning store as it was.
  auto foreign =
      ask("POST", "/api/ratings", guest_, json{{"rating", "good"}, {"conversation_id", rated}}.dump());
  EXPECT_EQ(foreign.json["ok"], true) << foreign.body;
  EXPECT_EQ(read_node_int(db_file(),
                          "SELECT json_extract(value, '$.learnings[0].user_rating') FROM settings WHERE "
                          "user_id = 1 AND key = 'learning_store_v2'"),
            -1);
  const std::string foreign_key = "rating_" + std::to_string(rated) + "_0";
  EXPECT_EQ(foreign.json["key"], foreign_key);
  EXPECT_EQ(ask("GET", "/api/memory", owner_).body.find(foreign_key), std::string::npos);
  EXPECT_NE(ask("GET", "/api/memory", guest_).body.find(foreign_key), std::string::npos);
  EXPECT_EQ(ask("POST", "/api/ratings", "", R"({"rating":"good"})").status, 401);
}

TEST_F(ConversationToolsOverHttp, ChatProjectsPerAccount) {
  EXPECT_EQ(ask("GET", "/chat/projects", owner_).json, json::array());
  auto first = ask("POST", "/chat/projects", owner_, R"({"name":"Garden"})");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json["name"], "Garden");
  const std::string id = first.json["id"];
  EXPECT_TRUE(id.starts_with("proj_"));
  auto untitled = ask("POST", "/chat/projects", owner_, R"({})");
  EXPECT_EQ(untitled.json["name"], "Untitled");
  EXPECT_NE(untitled.json["id"], id);

  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::string body;
    json want;
  };
  const Case cases[] = {
      {"blank name keeps the name", "PATCH", "/chat/projects/" + id, R"({"name":"   "})",
       json{{"id", id}, {"name", "Garden"}, {"ok", true}}},
      {"rename trims", "PATCH", "/chat/projects/" + id, R"({"name":" Yard "})",
       json{{"id", id}, {"name", "Yard"}, {"ok", true}}},
      {"other case is another id", "PATCH", "/chat/projects/PROJ_" + id.substr(5), R"({"name":"x"})",
       json{{"error", "project not found"}, {"id", "PROJ_" + id.substr(5)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ask(c.method, c.path, owner_, c.body).json, c.want);
  }
  // The stored document keeps its field order; the answer shows the keys in ascending order.
  auto listed = ask("GET", "/chat/projects", owner_);
  ASSERT_EQ(listed.json.size(), 2u);
  EXPECT_TRUE(listed.body.starts_with(R"([{"conversation_ids":[],"created_at":)")) << listed.body;
  EXPECT_EQ(read_node_int(db_file(), "SELECT instr(value, '{\"id\":\"" + id +
                                         "\",\"name\":\"Yard\",\"conversation_ids\":[],\"created_at\":') > 0 "
                                         "FROM settings WHERE user_id = 1 AND key = 'projects'"),
            1);

  // The second account has its own (empty) list and cannot rename or delete the owner's.
  EXPECT_EQ(ask("GET", "/chat/projects", guest_).json, json::array());
  EXPECT_EQ(ask("PATCH", "/chat/projects/" + id, guest_, R"({"name":"mine"})").json["error"],
            "project not found");
  EXPECT_EQ(ask("DELETE", "/chat/projects/" + id, guest_).json["error"], "project not found");
  EXPECT_EQ(ask("GET", "/chat/projects", owner_).json[0]["name"], "Yard");

  EXPECT_EQ(ask("DELETE", "/chat/projects/" + id, owner_).json, (json{{"id", id}, {"ok", true}}));
  EXPECT_EQ(ask("DELETE", "/chat/projects/" + id, owner_).json["error"], "project not found");
  EXPECT_EQ(ask("GET", "/chat/projects", owner_).json.size(), 1u);

  // The same list behind the /api mounting.
  auto api = ask("POST", "/api/projects", owner_, R"({"name":"Api"})");
  ASSERT_EQ(api.status, 200) << api.body;
  EXPECT_NE(ask("GET", "/chat/projects", owner_).body.find(api.json["id"].get<std::string>()), std::string::npos);

  // A new project's name is the text as sent, an empty one included; anything else is "Untitled".
  // The answer holds the id and the name.
  const std::pair<const char*, const char*> names[] = {
      {R"({"name":"  spaced  "})", "  spaced  "}, {R"({"name":""})", ""}, {R"({"name":5})", "Untitled"}};
  for (const auto& [body, name] : names) {
    const auto made = ask("POST", "/api/projects", owner_, body);
    ASSERT_TRUE(made.json.contains("id")) << made.body;
    EXPECT_EQ(made.json, (json{{"id", made.json["id"]}, {"name", name}})) << body;
  }
}

// A delete removes every project stored under the id and keeps the rest in their order, with the
// conversations they list untouched; a stored list that does not read is an empty one, so a
// rename or delete finds nothing there and writes nothing over it.
TEST_F(ConversationToolsOverHttp,
       ChatProjectDeletesEveryCopyOfItsIdAndAListThatDoesNotReadIsLeftAloneEvenByANewProject) {
  const auto conversation = ask("POST", "/api/conversations", owner_, R"({"title":"Filed"})");
  ASSERT_TRUE(conversation.json.contains("id")) << conversation.body;
  const int64_t filed = conversation.json["id"];
  const auto project = [&](const char* id, const char* name) {
    return json{{"id", id}, {"name", name}, {"conversation_ids", json::array({filed})}, {"created_at", 1}};
  };
  const json stored = json::array({project("proj_1", "Twice"), project("proj_2", "Kept"),
                                   project("proj_1", "Twice again"), project("proj_3", "Last")});
  ASSERT_TRUE(write_node_setting(db_file(), 1, "projects", stored.dump()));
  EXPECT_EQ(ask("DELETE", "/chat/projects/proj_1", owner_).json, (json{{"id", "proj_1"}, {"ok", true}}));
  std::vector<std::string> left;
  for (const json& p : ask("GET", "/chat/projects", owner_).json) left.push_back(p["id"]);
  EXPECT_EQ(left, (std::vector<std::string>{"proj_2", "proj_3"}));
  EXPECT_EQ(ask("GET", "/api/conversations/" + std::to_string(filed), owner_).status, 200)
      << "the conversations a deleted project listed stay";

  const std::string unreadable = "[{\"id\":\"proj_9\",";
  ASSERT_TRUE(write_node_setting(db_file(), 1, "projects", unreadable));
  EXPECT_EQ(ask("GET", "/chat/projects", owner_).json, json::array());
  EXPECT_EQ(ask("PATCH", "/chat/projects/proj_9", owner_, R"({"name":"x"})").json,
            (json{{"error", "project not found"}, {"id", "proj_9"}}));
  EXPECT_EQ(ask("DELETE", "/chat/projects/proj_9", owner_).json,
            (json{{"error", "project not found"}, {"id", "proj_9"}}));
  const auto added = ask("POST", "/chat/projects", owner_, R"({"name":"New"})");
  EXPECT_EQ(added.status, 409) << added.body << " (a new project is never written over the list)";
  EXPECT_EQ(read_node_column(db_file(), "SELECT value FROM settings WHERE user_id = 1 AND key = 'projects'"),
            std::vector<std::string>{unreadable});
}

TEST_F(ConversationToolsOverHttp, CommandsListAndTestEmailToAMailSink) {
  auto commands = ask("GET", "/chat/commands", guest_);
  ASSERT_EQ(commands.json.size(), 9u);
  EXPECT_EQ(commands.json[0]["command"], "Tell Sivo the task normally");
  EXPECT_EQ(commands.json[1]["description"],
            "Pursue a goal \u2014 Sivo decomposes it and works it goal-driven until done");
  EXPECT_EQ(commands.json[8], (json{{"command", "/settings"}, {"description", "Open Settings."}}));

  EXPECT_EQ(ask("POST", "/chat/test-email", owner_).json,
            (json{{"message", "Email settings are incomplete"}, {"ok", false}}));

  // A mail sink on Debian's python3 smtpd module records what it receives.
  const uint16_t smtp_port = free_port();
  const fs::path received = work_.path() / "received.jsonl";
  const fs::path sink = fs::path(SIVO_SOURCE_DIR) / "tests" / "e2e" / "smtp_sink.py";
  const std::string start = "python3 -W ignore '" + sink.string() + "' " + std::to_string(smtp_port) + " '" +
                            received.string() + "' > '" + (work_.path() / "sink.log").string() +
                            "' 2>&1 & echo $!";
  const std::string sink_pid = command_output(start);
  ASSERT_FALSE(sink_pid.empty());
  struct SinkStop {
    std::string pid;
    ~SinkStop() { (void)std::system(("kill " + pid + " 2>/dev/null").c_str()); }
  } stop{std::to_string(std::stoll(sink_pid))};
  ASSERT_TRUE(wait_until(
      [&] { return read_file_bytes(work_.path() / "sink.log").find("ready") != std::string::npos; }, 10s));

  const std::string settings =
      json{{"smtp_host", "127.0.0.1"},          {"smtp_port", smtp_port}, {"smtp_user", "sivo@example.org"},
           {"smtp_password", "hunter2-secret"}, {"email_to", "   "},      {"email", "me@example.org"}}
          .dump();
  ASSERT_TRUE(write_node_database(
      db_file(),
      "INSERT INTO settings (user_id, key, value) VALUES (1, 'integrations_settings', '" + settings + "')"));
  // The present "email_to" decides, even blank.
  EXPECT_EQ(ask("POST", "/chat/test-email", owner_).json,
            (json{{"message", "No destination email is configured"}, {"ok", false}}));

  ASSERT_TRUE(write_node_database(
      db_file(),
      "UPDATE settings SET value = json_remove(value, '$.email_to') WHERE key = 'integrations_settings'"));
  auto sent = ask("POST", "/chat/test-email", owner_, "", 30s);
  EXPECT_EQ(sent.json, (json{{"message", "Test email sent to me@example.org"}, {"ok", true}})) << sent.body;
  ASSERT_TRUE(wait_until([&] { return !read_file_bytes(received).empty(); }, 10s));
  const json mail = json::parse(read_file_bytes(received).substr(0, read_file_bytes(received).find('\n')));
  EXPECT_EQ(mail["mailfrom"], "sivo@example.org");
  EXPECT_EQ(mail["rcpttos"], json::array({"me@example.org"}));
  const std::string data = mail["data"];
  EXPECT_NE(data.find("Subject: Sivo test email"), std::string::npos) << data;
  EXPECT_NE(data.find("Sivo is connected and ready. This is a test email from the app."), std::string::npos);
  // The password is never written out.
  EXPECT_EQ(node_->output().find("hunter2-secret"), std::string::npos);

  // Another account has no mail settings of its own.
  EXPECT_EQ(ask("POST", "/chat/test-email", guest_).json["message"], "Email settings are incomplete");
}

TEST_F(ConversationToolsOverHttp, ContextPlanForTheOwnerOnly) {
  // A snapshot the engine would have written, and a file that is not one.
  fs::create_directories(work_.path() / "data" / "kv-slots");
  std::ofstream(work_.path() / "data" / "kv-slots" / "cid_12.slot") << "0123456789";
  std::ofstream(work_.path() / "data" / "kv-slots" / "notes.txt") << "x";

  const Answer plain =
      ask("GET", "/api/context/plan?task=Plan%20a%20trip&prompt_tokens=abc", owner_, "", 30s);
  ASSERT_EQ(plain.status, 200) << plain.body << node_->output();
  const json& plan = plain.json;
  EXPECT_FALSE(plan["model"].get<std::string>().empty()) << "the active model stands in";
  EXPECT_GT(plan["agentic_context_plan"]["prompt_tokens"].get<uint32_t>(), 0u) << "estimated from the task";
  EXPECT_LT(plan["agentic_context_plan"]["prompt_tokens"].get<uint32_t>(), 50u);
  const json& request = plan["context_capacity"]["serialized_request"];
  EXPECT_EQ(request["tool_schema_tokens"], 0);
  EXPECT_EQ(request["includes_tool_schemas"], false);
  const json& cache = plan["context_capacity"]["cache"];
  ASSERT_TRUE(cache["slots"].is_array() && !cache["slots"].empty()) << cache.dump();
  EXPECT_EQ(cache["slots"][0]["slot"], 0);
  EXPECT_EQ(cache["snapshots"], json::parse(R"([{"bytes":10,"conversation_id":12,"refused":false,
                                                 "written_by_engine":null}])"));
  EXPECT_EQ(plan["context_memory_index"]["segment_count"], 2);
  EXPECT_EQ(plan["workload"], "general");

  const Answer sized =
      ask("GET", "/api/context/plan?model=tiny-llama.gguf&prompt_tokens=5000&tools=true&mode=research",
          owner_, "", 30s);
  ASSERT_EQ(sized.status, 200) << sized.body;
  EXPECT_EQ(sized.json["model"], "tiny-llama.gguf");
  EXPECT_EQ(sized.json["agentic_context_plan"]["prompt_tokens"], 5000);
  EXPECT_EQ(sized.json["workload"], "research");
  const json& with_tools = sized.json["context_capacity"]["serialized_request"];
  EXPECT_GT(with_tools["tool_schema_tokens"].get<uint32_t>(), 0u);
  EXPECT_EQ(with_tools["request_tokens"].get<uint32_t>(),
            with_tools["messages_tokens"].get<uint32_t>() + with_tools["tool_schema_tokens"].get<uint32_t>());

  // Another account and a caller without a credential read nothing of the device's slots.
  const Answer guest = ask("GET", "/api/context/plan", guest_);
  EXPECT_EQ(guest.status, 403) << guest.body;
  EXPECT_FALSE(guest.body.find("snapshots") != std::string::npos);
  EXPECT_EQ(ask("GET", "/api/context/plan", "").status, 401);
}

}  // namespace
}  // namespace sivo::e2e
