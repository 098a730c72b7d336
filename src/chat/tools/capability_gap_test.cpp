// Capability gaps through the chat tool executor over a real database and a real tools folder:
// occasions merged within ten minutes, the first-time, build, reuse and improve answers, the
// queued task and its refusal while waiting, the incident row and the note in the newest chat;
// and the cleaning, slug, sightings cap and queue cap rules.
#include "chat/tools/capability_gap.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/testing/run_awaitable.h"
#include "db/settings_store.h"
#include "db/statement.h"
#include "db/stores/conversations.h"
#include "db/stores/operator_events.h"
#include "db/stores/users.h"
#include "server/testing/server_fixtures.h"

namespace sivo::chat::tools {
namespace {

using nlohmann::json;
constexpr int64_t kGapStart = 1767225600;  // 2026-01-01 00:00:00 UTC

class CapabilityGapTest : public ::testing::Test {
 protected:
  CapabilityGapTest() {
    state_ = server::testing::make_state(server::testing::open_db((dir_.path() / "sivora.db").string()));
    EXPECT_EQ(db::get_or_create_user_id(*state_->database, "owner").value(), 1);
    std::filesystem::create_directories(dir_.path() / "repo" / "app" / "src");
    std::ofstream(dir_.path() / "repo" / "app" / "src" / "Notes_Editor_Panel.tsx") << "x";
    std::ofstream(dir_.path() / "repo" / "app" / "src" / "Other.tsx") << "x";
    env_.set("SIVO_REPO_ROOT", (dir_.path() / "repo").string());
    env_.set("HOME", dir_.path().string());
  }

  ChatToolResult gap(const std::string& app, const std::string& missing) {
    ChatToolContext context{.app = *state_, .user_id = 1, .operator_work = work_, .clock = clock_, .env = env_};
    const json args = {{"app", app}, {"missing_capability", missing}, {"goal", "export the notes"},
                       {"evidence", "the menu has no export"}};
    return sivo::testing::run_awaitable(run_chat_tool(ChatToolCall{"record_capability_gap", args}, context));
  }

  void add_tool(const std::string& name, const json& doc) {
    const auto folder = dir_.path() / "repo" / ".sivo" / "tools" / name;
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "tool.json") << doc.dump();
  }

  json tasks() {
    auto stored = db::read_setting_row(*state_->database, 1, "self_extension_tasks");
    return stored ? json::parse(*stored) : json::array();
  }

  // "kind|source" of the fingerprint's incident.
  std::string incident_kind_and_source(const std::string& fingerprint) {
    auto reader = state_->database->lock_database_connection();
    auto q = db::Statement::prepare(reader.get(),
                                    "SELECT kind || '|' || source FROM incident_ledger WHERE fingerprint = ?1");
    q->bind(1, fingerprint);
    auto row = q->step();
    return row && *row ? q->column_text(0) : "";
  }

  int64_t incident_occurrences(const std::string& fingerprint) {
    auto reader = state_->database->lock_database_connection();
    auto q = db::Statement::prepare(reader.get(), "SELECT occurrences FROM incident_ledger WHERE fingerprint = ?1");
    q->bind(1, fingerprint);
    auto row = q->step();
    return row && *row ? q->column_int64(0) : 0;
  }

  sivo::testing::TempDir dir_;
  std::shared_ptr<server::AppState> state_;
  std::vector<std::string> work_;
  ManualClock clock_{std::chrono::system_clock::time_point{std::chrono::seconds{kGapStart}}};
  MapEnv env_;
};

TEST_F(CapabilityGapTest, OccasionsDecideBetweenByHandAndBuildingATool) {
  const auto cid = db::insert_conversation_row(*state_->database, nullptr, "chat");
  ASSERT_TRUE(cid.has_value());

  const ChatToolResult first = gap("Notes|Editor\tPanel", "export to PDF");
  ASSERT_TRUE(first.ok) << first.text;
  EXPECT_TRUE(first.text.starts_with("\nRecorded. This is the first time export to PDF has come up")) << first.text;
  clock_.advance(std::chrono::minutes(5));
  const ChatToolResult repeat = gap("Notes|Editor\tPanel", "export to PDF");
  EXPECT_TRUE(repeat.text.starts_with("\nRecorded. This is the first time")) << repeat.text;  // same occasion
  EXPECT_TRUE(tasks().empty());

  clock_.advance(std::chrono::minutes(10));
  const ChatToolResult second = gap("Notes|Editor\tPanel", "export to PDF");
  EXPECT_NE(second.text.find("so the job of building a tool for it is written down. The job is to extend Notes/Editor "
                             "Panel so it can do \"export to PDF\"."),
            std::string::npos)
      << second.text;
  const json queued = tasks();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0]["fingerprint"], "capgap:Notes/Editor Panel:export to PDF");
  EXPECT_EQ(queued[0]["state"], "queued");
  EXPECT_EQ(queued[0]["upgrade_of"], "");
  EXPECT_EQ(queued[0]["task_hash"].get<std::string>().size(), 16u);
  EXPECT_EQ(queued[0]["source_hint"], "likely app/src/Notes_Editor_Panel.tsx") << queued[0].dump();
  const std::string instructions = queued[0]["instructions"];
  EXPECT_TRUE(instructions.starts_with("You are extending Sivo' own app \"Notes/Editor Panel\""));
  EXPECT_TRUE(instructions.ends_with("This is the loop: notice the wall, extend the system, then do the thing."));
  EXPECT_EQ(incident_occurrences("capgap:Notes/Editor Panel:export to PDF"), 3);
  // The kind names the gap's app (the self-fix registry knows capability gaps by that prefix).
  EXPECT_EQ(incident_kind_and_source("capgap:Notes/Editor Panel:export to PDF"),
            "capability_gap.Notes/Editor Panel|operator.capability_gap_recognition");

  // A third occasion while the task waits queues nothing new.
  clock_.advance(std::chrono::minutes(11));
  const ChatToolResult third = gap("Notes|Editor\tPanel", "export to PDF");
  EXPECT_NE(third.text.find("That job was already written down, so nothing new was queued."), std::string::npos);
  EXPECT_EQ(tasks().size(), 1u);

  // Each choice was noted as a thinking step in the newest chat.
  auto events = db::get_operator_events(*state_->database, *cid, "self-extension");
  ASSERT_TRUE(events.has_value());
  ASSERT_EQ(events->size(), 4u);
  EXPECT_EQ((*events)[0]["payload"]["type"], "op_thinking");
}

TEST_F(CapabilityGapTest, BuiltToolsAreReusedThenImproved) {
  add_tool("pdf-export", {{"name", "pdf_export"},
                          {"summary", "Writes notes as PDF."},
                          {"also_called", {"pdf writer"}},
                          {"run", {"python3", "export.py"}}});
  add_tool("broken", {{"summary", "no name"}});
  add_tool("zip-notes", {{"name", "zip_notes"}, {"summary", "Packs notes into a zip."}, {"run", {"zip"}}});
  const auto tools = list_built_tools(dir_.path() / "repo" / ".sivo" / "tools");
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].name, "pdf_export");

  const ChatToolResult reuse = gap("Notes", "pdf export of a note");
  EXPECT_NE(reuse.text.find("You already have a tool for this.") , std::string::npos) << reuse.text;
  EXPECT_NE(reuse.text.find("- pdf_export: Writes notes as PDF. Run it from "), std::string::npos) << reuse.text;
  EXPECT_NE(reuse.text.find(" with: python3 export.py"), std::string::npos);

  clock_.advance(std::chrono::minutes(30));
  const ChatToolResult improve = gap("Notes", "pdf export of a note");
  EXPECT_NE(improve.text.find("You already have pdf_export for this and it was still not enough"), std::string::npos)
      << improve.text;
  EXPECT_NE(improve.text.find("The job of improving pdf_export so it also covers \"pdf export of a note\" is queued."),
            std::string::npos);
  ASSERT_EQ(tasks().size(), 1u);
  EXPECT_EQ(tasks()[0]["upgrade_of"], "pdf_export");

  // Nothing does it, but a nearby tool is offered (pdf_export shares only "note", a quarter of it).
  const ChatToolResult nearby = gap("Notes", "share notes as a zip archive");
  EXPECT_NE(nearby.text.find("These may already help: zip_notes (zip)."), std::string::npos) << nearby.text;

  // A stored sightings map with one broken entry counts afresh rather than trusting it.
  ASSERT_TRUE(db::upsert_setting(*state_->database, nullptr, 1, "self_extension_sightings",
                                 R"({"capgap:Notes:pdf export of a note":{"occasions":5}})"));
  EXPECT_TRUE(load_capability_gap_sightings(*state_->database).empty());
}

// The sightings row is read, changed and written whole: gaps recorded at once from several threads
// each keep their count, none lost to another's write.
TEST_F(CapabilityGapTest, SightingsRecordedAtOnceAreAllKept) {
  constexpr int kThreads = 4, kEach = 6;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) gap("App" + std::to_string(t), "feature number " + std::to_string(i));
    });
  for (std::thread& thread : threads) thread.join();
  const std::map<std::string, GapSighting> kept = load_capability_gap_sightings(*state_->database);
  EXPECT_EQ(kept.size(), static_cast<size_t>(kThreads * kEach));
  for (const auto& [fingerprint, sighting] : kept) EXPECT_EQ(sighting.occasions, 1u) << fingerprint;
}

TEST(CapabilityGapRules, CleaningSightingsAndThresholds) {
  EXPECT_EQ(clean_gap_text("  Notes|Editor\tPanel\n ", 80), "Notes/Editor Panel");
  EXPECT_EQ(clean_gap_text("abcdef", 3), "abc");
  std::map<std::string, GapSighting> sightings;
  for (int i = 0; i < 200; ++i) sightings["gap" + std::to_string(i)] = {1, 1000 + i};
  note_gap_sighting(sightings, "new", 5000);
  EXPECT_EQ(sightings.size(), 200u);
  EXPECT_FALSE(sightings.contains("gap0"));
  EXPECT_EQ(sightings["new"].occasions, 1u);
  note_gap_sighting(sightings, "new", 5000 + 599999);
  EXPECT_EQ(sightings["new"].occasions, 1u);
  note_gap_sighting(sightings, "new", 5000 + 599999 + 600000);
  EXPECT_EQ(sightings["new"].occasions, 2u);

  const std::vector<std::pair<std::string, uint64_t>> thresholds = {
      {"", 2},  {"0", 2},       {"x", 2},   {" 3 ", 3}, {"-4", 2}, {"1000", 1000}, {"+3", 3}, {"3x", 2},
      {"+-3", 2}, {"9223372036854775807", 9223372036854775807u}, {"9223372036854775808", 2}};
  for (const auto& [value, expected] : thresholds) {
    MapEnv env;
    if (!value.empty()) env.set("SIVO_CAPABILITY_GAP_OCCURRENCES", value);
    EXPECT_EQ(capability_gap_threshold(env), expected) << value;
  }
}

BuiltTool shelf_tool(std::string name, std::string summary, std::vector<std::string> also = {}) {
  return BuiltTool{.name = std::move(name), .folder = {}, .summary = std::move(summary),
                   .also_called = std::move(also), .run = {"python3", "run.py"}, .selftest = {}};
}

TEST(CapabilityGapChoice, WordsAreFoldedAndStopWordsDropped) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> rows = {
      {"Converting HEIC images", {"convert", "heic", "image"}},
      {"queries, boxes, class, gas", {"query", "box", "class", "gas"}},
      {"the things you can do with it", {}},
      {"a b c x1 sivo's notes notes", {"x1", "note"}},  // one-letter runs and repeats dropped
      {"watched washes", {"watch", "wash"}},
  };
  for (const auto& [text, words] : rows) EXPECT_EQ(gap_words(text), words) << text;
  EXPECT_EQ(tool_match_text(shelf_tool("heic-to-png", "Converts pictures", {"photo fixer", "x"})),
            "heic to png Converts pictures photo fixer x");
  EXPECT_FLOAT_EQ(gap_coverage_score("convert heic images", shelf_tool("heic-to-png", "Converts pictures")), 2.0F / 3);
  EXPECT_FLOAT_EQ(gap_coverage_score("the and of", shelf_tool("heic-to-png", "Converts pictures")), 0.0F);
}

TEST(CapabilityGapChoice, CoverageAndOccasionsDecide) {
  const BuiltTool heic = shelf_tool("heic-convert", "Convert HEIC images to PNG");
  const BuiltTool png = shelf_tool("png-image", "Shrink images");  // two of "convert png images", not the first
  const BuiltTool far = shelf_tool("zip-notes", "Pack notes");      // 0
  struct Row {
    std::string gap;
    std::vector<BuiltTool> shelf;
    uint64_t occasions;
    GapAction action;
    std::vector<std::string> named;
  };
  const std::vector<Row> rows = {
      {"convert heic images", {png, heic, far}, 1, GapAction::reuse, {"heic-convert"}},
      {"convert heic images", {png, heic, far}, 2, GapAction::improve, {"heic-convert"}},
      {"convert png images", {png, far}, 1, GapAction::first_time, {"png-image"}},
      {"convert png images", {png, far}, 2, GapAction::build, {"png-image"}},
      {"the and of", {png, heic}, 3, GapAction::build, {}},
      {"convert heic images", {}, 1, GapAction::first_time, {}},
      // Equal scores go by name; at most three are named.
      {"convert heic",
       {shelf_tool("d", "convert heic"), shelf_tool("b", "convert heic"), shelf_tool("c", "convert heic"),
        shelf_tool("a", "convert heic")},
       1,
       GapAction::reuse,
       {"a", "b", "c"}},
  };
  for (const Row& row : rows) {
    const GapChoice choice = choose_tool_for_gap(row.gap, row.shelf, row.occasions, 2);
    EXPECT_EQ(choice.action, row.action) << row.gap << " " << row.occasions;
    std::vector<std::string> named;
    for (const BuiltTool& t : choice.tools) named.push_back(t.name);
    EXPECT_EQ(named, row.named) << row.gap << " " << row.occasions;
  }
}

TEST(CapabilityGapChoice, EachChoiceIsOneSentenceForThePerson) {
  const BuiltTool heic = shelf_tool("heic-convert", "Convert HEIC images to PNG");
  const BuiltTool png = shelf_tool("png-image", "Shrink images");
  const std::vector<std::pair<GapChoice, std::string>> rows = {
      {{GapAction::reuse, {heic}},
       "I already have a tool for HEIC: heic-convert - Convert HEIC images to PNG. Using that instead of building "
       "another one."},
      {{GapAction::reuse, {heic, png}},
       "I already have tools for this, so I am not making another one. Using heic-convert (python3 run.py), "
       "png-image (python3 run.py), each doing its own part."},
      {{GapAction::improve, {heic}},
       "I have heic-convert and it still was not enough for HEIC, so I am going to improve that tool rather than "
       "make a second one beside it."},
      {{GapAction::build, {png, heic}},
       "I have needed HEIC on more than one separate occasion now and I have nothing that does it, so it is worth "
       "a tool of its own. I am going to build one. The nearest thing I have is png-image (python3 run.py), which "
       "does not cover it."},
      {{GapAction::build, {}},
       "I have needed HEIC on more than one separate occasion now and I have nothing that does it, so it is worth "
       "a tool of its own. I am going to build one."},
      {{GapAction::first_time, {png}},
       "First time HEIC has come up, so I am doing it by hand this time rather than building a tool. If it comes "
       "back I will make one. Worth a look first: png-image (python3 run.py)."},
  };
  for (const auto& [choice, sentence] : rows) EXPECT_EQ(describe_capability_gap_choice("HEIC", choice), sentence);
}

TEST(CapabilityGapRules, TheGapJustSeenIsNeverTheOneDropped) {
  std::map<std::string, GapSighting> sightings;
  for (int i = 0; i < 200; ++i) sightings["gap" + std::to_string(i)] = {1, 10000 + i};
  note_gap_sighting(sightings, "late", 50);  // a clock set back: its time is the oldest
  EXPECT_EQ(sightings.size(), 200u);
  EXPECT_TRUE(sightings.contains("late"));
  EXPECT_FALSE(sightings.contains("gap0"));
}

TEST(CapabilityGapRules, TheQueueKeepsFiftyAndABuiltTaskIsReplaced) {
  sivo::testing::TempDir dir;
  auto state = server::testing::make_state(server::testing::open_db((dir.path() / "q.db").string()));
  MapEnv env{{"SIVO_REPO_ROOT", dir.path().string()}};
  json full = json::array();
  full.push_back({{"fingerprint", "capgap:a:b"}, {"state", "built"}});
  for (int i = 1; i < 50; ++i) full.push_back({{"fingerprint", "old" + std::to_string(i)}, {"state", "queued"}});
  ASSERT_TRUE(db::upsert_setting(*state->database, nullptr, 1, "self_extension_tasks", full.dump()));
  auto task = queue_self_extension_task(*state->database, env, "capgap:a:b", "inc_1", "a", "b", "goal", "", 7);
  ASSERT_TRUE(task.has_value());
  json stored = json::parse(*db::read_setting_row(*state->database, 1, "self_extension_tasks"));
  ASSERT_EQ(stored.size(), 50u);
  EXPECT_EQ(stored[0]["state"], "queued");
  EXPECT_EQ(stored[1]["fingerprint"], "old1");
  EXPECT_NE((*task)["source_hint"].get<std::string>().find("\"a\""), std::string::npos);

  auto another = queue_self_extension_task(*state->database, env, "new:gap", "inc_2", "a", "c", "goal", "", 8);
  ASSERT_TRUE(another.has_value());
  stored = json::parse(*db::read_setting_row(*state->database, 1, "self_extension_tasks"));
  EXPECT_EQ(stored.size(), 50u);
  EXPECT_EQ(stored.back()["fingerprint"], "old48");  // the oldest fell off
}

}  // namespace
}  // namespace sivo::chat::tools
