#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "api/notes/note_records.h"
#include "api/notes/routes.h"
#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "db/settings_store.h"
#include "server/app_state.h"
#include "server/testing/server_fixtures.h"

namespace sivo::api::notes {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

struct NotesRoutesFixture : ::testing::Test {
  sivo::testing::TempDir dir;
  std::shared_ptr<server::AppState> state =
      server::testing::make_state(server::testing::open_db(dir.file("sivora.db")));
  db::SettingsKeyLocks locks;
  ManualClock clock;
  std::atomic<http::BlockingPool*> no_pool{nullptr};
  std::vector<json> asked;
  bool model_fails = false;
  server::RouteTable table =
      routes(NotesDeps{.database = state->database.get(),
                       .locks = &locks,
                       .clock = &clock,
                       .id_counter = std::make_shared<std::atomic<uint64_t>>(0),
                       .ask_local_model = [this](json body) -> boost::asio::awaitable<Result<std::string>> {
                         asked.push_back(body);
                         if (model_fails) co_return std::unexpected(Error{"connection refused"});
                         co_return std::string("It is in [1].");
                       },
                       .blocking_pool = &no_pool});

  json call(const std::string& method, const std::string& path, int64_t account, const json& body = json()) {
    for (auto& route : table) {
      const bool path_matches = route.path == path || std::find(route.aliases.begin(), route.aliases.end(),
                                                                path) != route.aliases.end();
      if (route.method != method || !path_matches) continue;
      http::Request request;
      request.method = method;
      request.path = path;
      request.headers.add("Content-Type", "application/json");
      request.body = body.is_null() ? "" : body.dump();
      request.context.account_id = account;
      auto awaited = route.handler(request, *state);
      const http::Response response = sivo::testing::run_awaitable(std::move(awaited));
      EXPECT_EQ(response.status, 200) << response.body;
      return json::parse(response.body, nullptr, false);
    }
    ADD_FAILURE() << "no route " << method << " " << path;
    return {};
  }
};

TEST_F(NotesRoutesFixture, RecordsAreNormalisedUpsertedAndKeptPerAccount) {
  const json added = call("POST", "/api/notes", 1, json{{"text", "Buy milk"}, {"color", "blue"}});
  ASSERT_EQ(added["ok"], true);
  ASSERT_EQ(added["notes"].size(), 1u);
  const json note = added["notes"][0];
  EXPECT_EQ(note["text"], "Buy milk");
  EXPECT_EQ(note["color"], "blue");
  EXPECT_FALSE(note.contains("source"));
  EXPECT_TRUE(note["id"].get<std::string>().starts_with("n_1704067200000_")) << note.dump();
  EXPECT_EQ(note["created"], "2024-01-01T00:00:00.000Z");
  EXPECT_EQ(note["updated"], "2024-01-01T00:00:00.000Z");

  // Several records in one millisecond get distinct ids, so none replaces another.
  const json batch = call("POST", "/api/notes", 1, json{{"notes", {"  first  ", "second", 5}}});
  ASSERT_EQ(batch["notes"].size(), 4u);
  std::set<std::string> ids;
  for (const auto& n : batch["notes"]) ids.insert(n["id"].get<std::string>());
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_EQ(batch["notes"][1], (json{{"id", batch["notes"][1]["id"]},
                                     {"title", ""},
                                     {"text", "first"},
                                     {"created", "2024-01-01T00:00:00.000Z"},
                                     {"updated", "2024-01-01T00:00:00.000Z"},
                                     {"source", "api"}}));
  EXPECT_EQ(batch["notes"][3]["text"], "");

  // An object with a stored id replaces that note in place; `created` survives only when sent.
  clock.advance(90s);
  const std::string id = note["id"];
  const json replaced = call("POST", "/api/notes", 1, json{{"note", {{"id", id}, {"text", "Buy oat milk"}}}});
  EXPECT_EQ(replaced["notes"].size(), 4u);
  EXPECT_EQ(replaced["notes"][0]["text"], "Buy oat milk");
  EXPECT_EQ(replaced["notes"][0]["created"], "2024-01-01T00:01:30.000Z");
  EXPECT_FALSE(replaced["notes"][0].contains("color"));

  // `text` beside `reminder` adds only the reminder; both paths answer both lists.
  const json reminder =
      call("POST", "/api/reminders", 1, json{{"text", "ignored"}, {"reminder", "Call mum"}});
  EXPECT_EQ(reminder["notes"].size(), 4u);
  ASSERT_EQ(reminder["reminders"].size(), 1u);
  EXPECT_TRUE(reminder["reminders"][0]["id"].get<std::string>().starts_with("r_"));
  EXPECT_EQ(call("GET", "/api/reminders", 1), call("GET", "/api/notes", 1));

  // Another account sees nothing of these.
  const json other = call("GET", "/api/notes", 2);
  EXPECT_EQ(other, (json{{"ok", true}, {"notes", json::array()}, {"reminders", json::array()}}));

  // PUT replaces only the lists it names.
  const json emptied = call("PUT", "/api/notes", 1, json{{"notes", json::array()}});
  EXPECT_EQ(emptied["notes"], json::array());
  EXPECT_EQ(emptied["reminders"].size(), 1u);
  EXPECT_EQ(call("GET", "/api/notes", 1)["notes"], json::array());
}

// Writers of one account's lists at the same moment follow each other: no note is lost, and every
// generated id is distinct even within one millisecond.
TEST_F(NotesRoutesFixture, ConcurrentWritersLoseNothing) {
  std::vector<std::thread> writers;
  for (int w = 0; w < 6; ++w) {
    writers.emplace_back([this, w] {
      for (int i = 0; i < 8; ++i)
        call("POST", "/api/notes", 1, json{{"text", "note " + std::to_string(w * 8 + i)}});
    });
  }
  for (auto& writer : writers) writer.join();
  const json notes = call("GET", "/api/notes", 1)["notes"];
  ASSERT_EQ(notes.size(), 48u);
  std::set<std::string> ids;
  for (const auto& note : notes) ids.insert(note["id"].get<std::string>());
  EXPECT_EQ(ids.size(), 48u);
}

TEST_F(NotesRoutesFixture, UnreadableListsReadEmptyAndAreReplacedOnSave) {
  ASSERT_TRUE(db::upsert_setting(*state->database, nullptr, 1, kNotesKey, "{broken"));
  ASSERT_TRUE(db::upsert_setting(*state->database, nullptr, 1, kRemindersKey, "{\"not\":\"a list\"}"));
  EXPECT_EQ(call("GET", "/api/notes", 1)["notes"], json::array());
  const json saved = call("POST", "/api/notes", 1, json{{"note", {{"title", "T"}}}});
  EXPECT_EQ(saved["notes"].size(), 1u);
  EXPECT_EQ(db::read_setting_row(*state->database, 1, kRemindersKey), "[]");
  // A replacement stores only the list it sends: the other stays exactly as it is stored.
  ASSERT_TRUE(db::upsert_setting(*state->database, nullptr, 1, kRemindersKey, "{broken"));
  const json replaced = call("PUT", "/api/notes", 1, json{{"notes", json::array()}});
  EXPECT_EQ(replaced["notes"], json::array());
  EXPECT_EQ(db::read_setting_row(*state->database, 1, kNotesKey), "[]");
  EXPECT_EQ(db::read_setting_row(*state->database, 1, kRemindersKey), "{broken");
}

TEST_F(NotesRoutesFixture, AskSendsTheNotesToTheModelAndAnswersItsFailures) {
  EXPECT_EQ(call("POST", "/api/notes/ask", 1, json{{"question", "   "}}),
            (json{{"ok", false}, {"answer", "Ask a question about your notes."}}));
  EXPECT_TRUE(asked.empty());

  EXPECT_EQ(call("POST", "/api/notes/ask", 1, json{{"question", "where?"}}),
            (json{{"ok", true}, {"answer", "It is in [1]."}}));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["messages"][1]["content"], "MY NOTES:\n(no notes yet)\n\nQUESTION: where?");
  EXPECT_EQ(asked[0]["max_tokens"], 400);
  EXPECT_EQ(asked[0]["cache_prompt"], true);
  EXPECT_EQ(asked[0]["stream"], false);

  call("PUT", "/api/notes", 1,
       json{{"notes",
             {json{{"title", "Keys"}, {"text", std::string(11980, 'k')}}, json{{"body", "b2"}},
              json{{"title", "Never"}, {"text", "left out"}}}}});
  call("POST", "/api/notes/ask", 1, json{{"question", "keys"}});
  const std::string prompt = asked.back()["messages"][1]["content"];
  EXPECT_NE(prompt.find("[1] Keys\n"), std::string::npos);
  EXPECT_NE(prompt.find("[2] (untitled)\nb2\n\n"), std::string::npos)
      << "the note that crosses the bound stays";
  EXPECT_EQ(prompt.find("Never"), std::string::npos);

  model_fails = true;
  EXPECT_EQ(call("POST", "/api/notes/ask", 1, json{{"question", "where?"}})["answer"],
            "Couldn't reach the local model \xE2\x80\x94 try again in a moment.");
}

}  // namespace
}  // namespace sivo::api::notes
