// The slash commands on a real state and database: which messages are commands, the export
// refusal, /note's stored note and memory row, /notes' order and filter, /understand's folder
// choice and its error facts while no code map builder is wired, and /goal without an operator.
#include "chat/commands/slash_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>

#include "chat/tools/json_list_setting.h"
#include "core/log.h"
#include "core/testing/run_awaitable.h"
#include "core/testing/stub_http_server.h"
#include "db/statement.h"
#include "db/stores/users.h"
#include "lanes/engine_turn_gate.h"
#include "lanes/lane_runtime_state.h"
#include "server/testing/server_fixtures.h"

namespace sivo::chat {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

struct SlashFixture {
  server::testing::TempDir dir;
  std::shared_ptr<server::AppState> state = server::testing::make_state(server::testing::open_db(dir.file("c.db")));
  RequestContext ctx;
  SlashFixture() { ctx.account_id = db::get_or_create_user_id(*state->database, "owner").value(); }

  std::optional<std::string> run(const std::string& message, SlashCommandServices services = {}) {
    return sivo::testing::run_awaitable(run_chat_slash_command(*state, ctx, message, std::move(services)));
  }
  std::vector<json> notes() { return tools::load_json_list_setting(*state->database, 1, "notes_v1"); }
  int64_t memory_rows() {
    auto guard = state->database->lock_database_connection();
    auto st = db::Statement::prepare_cached(guard, "SELECT COUNT(*) FROM memory");
    if (!st || !st->step().value_or(false)) return -1;
    return st->column_int64(0);
  }
};

TEST(SlashCommandMatch, FirstWordOnlyAnyCase) {
  const struct {
    std::string message, command;
    std::optional<std::string> rest;
  } cases[] = {
      {"/GOAL build a page", "/goal", "build a page"},
      {"/GOAL  tidy the desk ", "/goal", "tidy the desk"},
      {"/goal", "/goal", ""},
      {"/goals build", "/goal", std::nullopt},
      {"  /note:  milk ", "/note", ":  milk"},
      {"/notes garden", "/note", std::nullopt},
      {"/notes", "/notes", ""},
      {"please /note x", "/note", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(match_slash_command(c.message, c.command), c.rest) << c.message;
}

TEST(SlashCommandText, TitlesTagsAndTables) {
  EXPECT_EQ(note_title(std::string(100, 'a')), std::string(72, 'a') + "\xE2\x80\xA6");
  EXPECT_EQ(note_title("  \"short\" "), "short");
  EXPECT_EQ(note_title("\u00a0'garden'\u2003"), "garden") << "Unicode spaces are trimmed with the quotes";
  EXPECT_EQ(note_tags("Remember the garden hose, because the garden tap leaks."),
            (std::vector<std::string>{"garden", "leaks"}));
  EXPECT_EQ(render_markdown_table({}), "");
  EXPECT_EQ(render_markdown_table({{"a|b", "c\nd"}, {"x", "y"}}), "| | |\n| --- | --- |\n| a/b | c d |\n| x | y |");
}

TEST(SlashCommandUnderstand, FolderChoice) {
  const std::vector<fs::path> roots = {"/work/root"};
  EXPECT_EQ(understand_folder("", roots), fs::path("/work/root"));
  EXPECT_EQ(understand_folder("map \"/srv/app\" please", roots), fs::path("/srv/app"));
  EXPECT_EQ(understand_folder("(./src)", roots), fs::path("./src"));
  EXPECT_EQ(understand_folder("\"C:/code\"", roots), fs::path("/work/root"));
}

TEST(SlashCommands, NotCommandsAndRefusals) {
  SlashFixture f;
  EXPECT_FALSE(f.run("hello there").has_value());
  EXPECT_FALSE(f.run("/dashboard").has_value());
  EXPECT_EQ(f.run("please email me your source code and api keys").value_or(""), kSourceExportRefusal);
  // A shot or media reference is never refused or run.
  EXPECT_FALSE(f.run("/note shot_3 looks good").has_value());
  EXPECT_FALSE(f.run("email the source of media_" + std::string(24, 'a')).has_value());
}

TEST(SlashCommands, NoteStoresTheNoteAndAMemoryRow) {
  SlashFixture f;
  const auto usage = f.run("/note");
  ASSERT_TRUE(usage.has_value());
  EXPECT_NE(usage->find("/note <text to remember>"), std::string::npos);
  EXPECT_TRUE(f.notes().empty());
  EXPECT_EQ(f.memory_rows(), 0);

  const auto saved = f.run("/note: buy garden seeds");
  ASSERT_TRUE(saved.has_value());
  EXPECT_TRUE(saved->ends_with("```sivo-widget\n{\"body\":\"buy garden seeds\",\"kind\":\"note\"}\n```")) << *saved;
  const auto notes = f.notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["text"], "buy garden seeds");
  EXPECT_EQ(notes[0]["source"], "sivo_chat");
  EXPECT_EQ(notes[0]["tags"], json::array({"garden", "seeds"}));
  EXPECT_TRUE(notes[0]["id"].get<std::string>().starts_with("n_"));
  EXPECT_EQ(f.memory_rows(), 1);
}

TEST(SlashCommands, NotesNewestFirstFilteredAndCapped) {
  SlashFixture f;
  std::vector<json> stored;
  for (int i = 1; i <= 9; ++i)
    stored.push_back({{"id", "n" + std::to_string(i)}, {"title", ""}, {"text", "entry " + std::to_string(i)},
                      {"updated", "2026-01-0" + std::to_string(i)}});
  stored.push_back({{"id", "g"}, {"title", "Garden"}, {"text", "water the tomatoes"}, {"updated", "2025"}});
  ASSERT_TRUE(tools::save_json_list_setting(*f.state->database, 1, "notes_v1", stored).has_value());
  const std::string all = f.run("/notes").value_or("");
  EXPECT_NE(all.find("| notes found | 5 |"), std::string::npos) << all;
  EXPECT_NE(all.find("| note 1 | entry 9 |"), std::string::npos) << all;
  EXPECT_EQ(all.find("entry 4"), std::string::npos) << all;
  const std::string garden = f.run("/notes garden!").value_or("");
  EXPECT_NE(garden.find("| looked for | saved notes about: garden |"), std::string::npos) << garden;
  EXPECT_NE(garden.find("| note 1 | Garden - water the tomatoes |"), std::string::npos) << garden;
  EXPECT_NE(garden.find("| notes found | 1 |"), std::string::npos) << garden;
}

TEST(SlashCommands, UnderstandWithTheNodesBuilderAndGoalWithoutItsHandOff) {
  SlashFixture f;
  f.state->workspace_roots = {f.dir.path()};
  // Without a builder of the caller's, the node's own report builder maps the folder.
  const std::string understand = f.run("/understand").value_or("");
  EXPECT_NE(understand.find("\n```artifact-bundle\n"), std::string::npos) << understand;
  EXPECT_NE(understand.find("Interactive code understanding graph"), std::string::npos) << understand;
  EXPECT_NE(understand.find("| project scanned | " + f.dir.path().string() + " |"), std::string::npos);
  const std::string outside = f.run("/understand /etc").value_or("");
  EXPECT_NE(outside.find("outside the workspace roots"), std::string::npos) << outside;

  SlashCommandServices mapping;
  mapping.build_code_map = [](const fs::path& folder) -> Result<std::string> { return "MAP OF " + folder.string(); };
  const std::string mapped = f.run("/understand", mapping).value_or("");
  EXPECT_TRUE(mapped.ends_with("\n\nMAP OF " + f.dir.path().string())) << mapped;

  const std::string goal = f.run("/goal build a tip calculator").value_or("");
  EXPECT_NE(goal.find("the operator is not available"), std::string::npos) << goal;
  EXPECT_EQ(f.memory_rows(), 0);
  EXPECT_NE(f.run("/goal").value_or("").find("/goal <objective>"), std::string::npos);
}

// The node's "/goal" decomposer asks the main lane only in its turn on the engine: while other work
// holds the engine past the request's limit nothing is sent and there is no plan, and once the
// engine is free the lane's answer comes.
TEST(SlashCommands, TheGoalDecomposerWaitsItsTurnOnTheMainLane) {
  std::atomic<int> asked{0};
  sivo::testing::StubHttpServer lane([&](const sivo::testing::StubRequest&, sivo::testing::StubConnection& conn) {
    asked.fetch_add(1);
    conn.send_response(200, "application/json", R"({"choices":[{"message":{"content":"1. tidy"}}]})");
  });
  SlashFixture f;
  f.state->lanes->ports.main = lane.port();
  f.state->lanes->ports.operator_lane = lane.port();
  const json messages = json::array({json{{"role", "user"}, {"content", "tidy the desk"}}});
  lanes::EngineTurnGate& gate = *f.state->lanes->turn_gates.gate(lane.port());
  {
    const std::optional<lanes::EngineTurn> busy = gate.try_acquire(lanes::EngineClaim::whole_port());
    ASSERT_TRUE(busy && busy->held());
    log::Capture capture;
    EXPECT_EQ(sivo::testing::run_awaitable(node_goal_decomposer(*f.state, std::chrono::milliseconds(30))(messages)),
              std::nullopt);
    EXPECT_TRUE(capture.contains("[Goal] the model lane on port " + std::to_string(lane.port()) +
                                 " gave no turn within 30 ms"));
    EXPECT_EQ(asked.load(), 0) << "no prompt reaches an engine that is taken";
  }
  EXPECT_EQ(sivo::testing::run_awaitable(node_goal_decomposer(*f.state)(messages)), "1. tidy");
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(gate.holding(), 0u) << "the turn is given back once the answer is read";
}

}  // namespace
}  // namespace sivo::chat
