// The workspace model on real database files and real folders: path and name rules, filing
// operator events into workspaces, closing runs with their records on disk, and the wiring from
// the operator event and session stores.
#include "db/stores/workspaces.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "core/log.h"
#include "db/stores/conversations.h"
#include "db/stores/operator_sessions.h"
#include "db/stores/operator_workspace_filing.h"
#include "db/stores/users.h"
#include "db/stores/workspace_names.h"
#include "db/stores/workspace_records.h"
#include "db/testing/db_fixtures.h"

namespace sivo::db {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using sivo::testing::read_file;
using namespace testing;  // the folder's test helpers

TEST(WorkspaceNames, CleanNamesFamiliesStatusWordsAndTags) {
  const std::pair<std::string, std::string> clean[] = {
      {"  Conway's  Game, of Life!  ", "Conway's Game, of Life"},
      {"Café ☕ menu", "Caf menu"},
      {"--My_Shop.--", "My_Shop"},
      {std::string(80, 'a'), std::string(60, 'a')},
      {"★★★", ""},
  };
  for (const auto& [in, out] : clean) EXPECT_EQ(clean_display_name(in), out) << in;

  const std::pair<std::string, std::string> families[] = {
      {"Conways Game of Life 19", "conways game of life"},
      {"Conways Game of Life 51", "conways game of life 51"},
      {"Report 2024", "report 2024"},
      {"Version 1", "version 1"},
      {" Ärger 2 ", "ärger"},
      {"42", "42"},
  };
  for (const auto& [in, out] : families) EXPECT_EQ(work_family(in), out) << in;

  const std::pair<std::string, std::string> words[] = {
      {"Completed", "done"},
      {"partial", "partly done"},
      {"error", "failed"},
      {"canceled", "cancelled"},
      {" interrupted ", "interrupted"},
      {"needs_input", "waiting on an answer"},
      {"needs-input", "waiting on an answer"},
      {"running", "running"},
      {"", "not known"},
      {"queued", "in progress"},
  };
  for (const auto& [in, out] : words) EXPECT_EQ(workspace_status_words(in), out) << in;

  EXPECT_EQ(extract_tag_text("<html><TITLE lang=en>  My <b>Shop</b>\n</title>", "title"), "My Shop");
  EXPECT_EQ(extract_tag_text("<h1 class=x>Über uns</h1>", "h1"), "Über uns");
  EXPECT_FALSE(extract_tag_text("<title>   </title>", "title").has_value());
  EXPECT_FALSE(extract_tag_text("<title>never closed", "title").has_value());
}

TEST(WorkspacePaths, NormalFormsParentsLeavesAndKeys) {
  const std::pair<std::string, std::string> normal[] = {
      {"  C:\\Work\\Site\\ ", "C:/Work/Site"}, {"/", "/"}, {"C:/", "C:/"}, {"a/b///", "a/b"}, {"", ""}};
  for (const auto& [in, out] : normal) EXPECT_EQ(normalize_path_text(in), out) << in;

  const std::pair<std::string, std::optional<std::string>> parents[] = {
      {"/foo", "/"}, {"/a/b/", "/a"}, {"foo", std::nullopt}, {"C:/x", std::nullopt}, {"a\\b\\c.txt", "a/b"}};
  for (const auto& [in, out] : parents) EXPECT_EQ(parent_dir_text(in), out) << in;

  EXPECT_EQ(folder_leaf_name("/home/u/Sivo/My Game /"), "My Game");
  EXPECT_FALSE(folder_leaf_name("/").has_value());

  TempDir dir;
  fs::create_directories(dir.path() / "Real");
  fs::create_directory_symlink(dir.path() / "Real", dir.path() / "alias");
  const std::string real = (dir.path() / "Real").string();
  EXPECT_EQ(path_key(real), path_key((dir.path() / "alias").string() + "/"));
  // A path that does not exist is compared by its normal form, letter case and slashes aside.
  EXPECT_EQ(path_key("C:\\Projects\\Shop\\"), path_key("c:/projects/SHOP"));

  const WorkspacePlaces places{dir.path() / "home" / "Sivo", dir.path() / "tmp"};
  EXPECT_TRUE(is_temp_dir_path((dir.path() / "tmp" / "x").string(), places));
  EXPECT_FALSE(is_temp_dir_path((dir.path() / "tmpx").string(), places));
  EXPECT_TRUE(is_in_sivo_projects_dir((dir.path() / "home" / "Sivo" / "Game 2").string(), places));
  EXPECT_FALSE(is_in_sivo_projects_dir((dir.path() / "home" / "Sivo" / "a" / "b").string(), places));
}

// A database with an owner and a second account, a chat of each, and the two special folders.
struct WorkspaceDb {
  TempDir dir;
  std::shared_ptr<Database> db = open_or_die(dir.file("sivora.db"));
  WorkspacePlaces places{dir.path() / "home" / "Sivo", dir.path() / "tmp"};
  int64_t chat = 0;
  int64_t other_chat = 0;
  WorkspaceDb() {
    (void)get_or_create_user_id(*db, "owner");
    const int64_t other = get_or_create_user_id(*db, "guest").value();
    chat = insert_conversation_row(*db, nullptr, "Build me a shop").value();
    RequestContext guest;
    guest.account_id = other;
    other_chat = insert_conversation_row(*db, &guest, "Guest chat").value();
    fs::create_directories(places.temp_dir);
  }
  int64_t count(const std::string& sql) { return query_int(db->lock_database_connection().get(), sql); }
  std::string text(const std::string& sql) { return query_text(db->lock_database_connection().get(), sql); }
  std::vector<std::string> column(const std::string& sql) {
    return query_column(db->lock_database_connection().get(), sql);
  }
  void file(int64_t conversation, const std::string& session, const json& payload) {
    file_workspace_event(*db, places, conversation, session, payload);
  }
  std::string folder(const std::string& relative) {
    const fs::path p = dir.path() / relative;
    fs::create_directories(p);
    return p.string();
  }
};

TEST(WorkspaceFiling, StatusAloneCreatesNothingAndTempWorkIsAnUnknownName) {
  WorkspaceDb t;
  t.file(t.chat, "run-1", json{{"type", "op_step_progress"}, {"status", "running"}});
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM workspaces"), 0);

  const std::string scratch = t.folder("tmp/op-123");
  t.dir.write("tmp/op-123/index.html", "<html><head><title>My Shop</title></head></html>");
  create_operator_session(*t.db, "run-1", t.chat, "Shop run", "local").value();
  t.file(t.chat, " run-1 ", json{{"build_dir", scratch}, {"files_changed", {scratch + "/index.html"}}});
  EXPECT_EQ(t.text("SELECT name || '|' || name_is_known || '|' || home_dir FROM workspaces"),
            "Untitled work|0|");
  EXPECT_EQ(t.column("SELECT kind || '=' || display || '=' || note FROM workspace_items ORDER BY id"),
            (std::vector<std::string>{"folder=" + scratch + "=", "file=" + scratch + "/index.html=",
                                      "run=Shop run=", "chat=Build me a shop="}));

  // The finish names the work from the page it built and gives it a home in the projects folder.
  finish_workspace_run(*t.db, t.places, "run-1", "done", "Built the shop.");
  const fs::path home = *t.places.projects_dir / "My Shop";
  EXPECT_EQ(t.text("SELECT name || '|' || name_is_known || '|' || family || '|' || home_dir || '|' || status "
                   "FROM workspaces"),
            "My Shop|1|my shop|" + home.string() + "|done");
  const std::string record = read_file(home / kWorkspaceRecordFile);
  EXPECT_TRUE(record.starts_with("# My Shop\n\nBuilt the shop.\n\nStatus: done\n")) << record;
  EXPECT_NE(record.find("- " + scratch + "/index.html\n"), std::string::npos) << record;
  EXPECT_NE(record.find(" - done - Shop run\n"), std::string::npos) << record;
  EXPECT_EQ(record.find("## Every place this was built"), std::string::npos) << record;
  EXPECT_NE(record.find("## Asked for in\n\n- Build me a shop\n"), std::string::npos) << record;
  const std::string index = read_file(*t.places.projects_dir / kWorkspaceIndexFile);
  EXPECT_NE(index.find("## My Shop\n\ndone, 1 run, 1 file, last worked on "), std::string::npos) << index;
  EXPECT_NE(index.find(home.string() + "\n"), std::string::npos) << index;
}

// The projects folder is the machine user's: another account's work that named no folder of its
// own gets no home there, and the index there is not even made for it.
TEST(WorkspaceFiling, AnotherAccountsTempWorkGetsNoHomeInTheProjectsFolder) {
  WorkspaceDb t;
  const std::string scratch = t.folder("tmp/op-456");
  t.dir.write("tmp/op-456/index.html", "<html><head><title>Guest Shop</title></head></html>");
  create_operator_session(*t.db, "guest-run", t.other_chat, "Guest run", "local").value();
  t.file(t.other_chat, "guest-run", json{{"build_dir", scratch}, {"files_changed", {scratch + "/index.html"}}});
  finish_workspace_run(*t.db, t.places, "guest-run", "done", "Built it.");
  EXPECT_EQ(t.text("SELECT name || '|' || home_dir || '|' || status FROM workspaces"), "Guest Shop||done");
  EXPECT_FALSE(fs::exists(*t.places.projects_dir));
}

TEST(WorkspaceFiling, SamePlaceFamiliesNotesChecksAndAccounts) {
  WorkspaceDb t;
  const std::string game18 = t.folder("home/Sivo/Conways Game of Life 18");
  const std::string game19 = t.folder("home/Sivo/Conways Game of Life 19");
  const std::string game51 = t.folder("home/Sivo/Conways Game of Life 51");
  t.file(t.chat, "a", json{{"build_dir", game18}});
  t.file(t.chat, "b", json{{"build_dir", game19}});
  t.file(t.chat, "c", json{{"build_dir", game51}});
  EXPECT_EQ(t.column("SELECT name || '|' || family FROM workspaces ORDER BY id"),
            (std::vector<std::string>{"Conways Game of Life 18|conways game of life",
                                      "Conways Game of Life 51|conways game of life 51"}));
  EXPECT_EQ(t.text("SELECT name_is_known || home_dir FROM workspaces WHERE id = 1"), "1" + game18);

  // The same folder with backslashes and other letter case files into the same folder item; a
  // file listed twice takes the note once; checks differing in case are one item.
  std::string shouting = game18;
  std::transform(shouting.begin(), shouting.end(), shouting.begin(), ::toupper);
  std::replace(shouting.begin(), shouting.end(), '/', '\\');
  t.file(t.chat, "d",
         json{{"build_dir", shouting + "\\"},
              {"files_changed", {game18 + "/app.js"}},
              {"final_report",
               {{"files", {{{"path", game18 + "/app.js"}, {"note", "  the game loop  "}}}},
                {"verification", {{{"label", "Tests"}, {"ok", true}}, {{"label", " "}, {"ok", true}}}}}}});
  t.file(t.chat, "d",
         json{{"final_report",
               {{"files", {{{"path", game18 + "/app.js"}, {"note", ""}}}},
                {"verification", {{{"label", "TESTS"}, {"detail", "2 failed"}, {"ok", "yes"}}}}}}});
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM workspace_items WHERE kind = 'folder' AND workspace_id = 1"), 2);
  EXPECT_EQ(t.text("SELECT note FROM workspace_items WHERE kind = 'file'"), "the game loop");
  EXPECT_EQ(t.text("SELECT display || '|' || note || '|' || ok FROM workspace_items WHERE kind = 'check'"),
            "TESTS|2 failed|0");
  t.file(t.chat, "d",
         json{{"final_report", {{"files", {{{"path", game18 + "/app.js"}, {"note", "rewritten"}}}}}}});
  EXPECT_EQ(t.text("SELECT note FROM workspace_items WHERE kind = 'file'"), "rewritten");

  // Another account working in the same folder gets a workspace of its own.
  t.file(t.other_chat, "guest-run", json{{"build_dir", game18}});
  EXPECT_EQ(
      t.text("SELECT user_id FROM workspaces WHERE id = (SELECT workspace_id FROM workspace_items WHERE "
             "ref = 'guest-run')"),
      "2");
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM workspaces"), 3);
}

TEST(WorkspaceFinish, RecordSectionsAndWhereRecordsMayBeWritten) {
  WorkspaceDb t;
  const std::string site = t.folder("work/site");
  const std::string docs = t.folder("work/docs");
  t.dir.write("work/site/kept.html", "x");
  t.file(t.chat, "run",
         json{{"build_dir", site},
              {"files_changed", {site + "/kept.html", site + "/gone.html", docs + "/notes.md"}},
              {"final_report", {{"verification", {{{"label", "Build"}, {"ok", true}}}}}}});
  finish_workspace_run(*t.db, t.places, "run", "needs_input", "");
  const std::string record = read_file(fs::path(site) / kWorkspaceRecordFile);
  EXPECT_TRUE(record.starts_with("# site\n\nStatus: waiting on an answer\n")) << record;
  EXPECT_NE(record.find("- " + site + "/gone.html (not there any more)\n"), std::string::npos) << record;
  EXPECT_NE(record.find("- " + site + "/kept.html\n"), std::string::npos) << record;
  EXPECT_NE(record.find("- Build: passed\n"), std::string::npos) << record;
  EXPECT_NE(record.find(" - waiting on an answer - \n"), std::string::npos) << record;
  EXPECT_NE(record.find("## Every place this was built\n\n- " + site + "\n- " + docs + "\n"),
            std::string::npos)
      << record;
  EXPECT_TRUE(record.ends_with("Editing it by hand is fine; the next run rewrites it.\n"));

  // A home folder that is neither the run's own nor in the projects folder is never written to.
  const std::string elsewhere = t.folder("elsewhere");
  exec_batch(t.db->lock_database_connection().get(), "UPDATE workspaces SET home_dir = '" + elsewhere + "'")
      .value();
  log::Capture capture;
  finish_workspace_run(*t.db, t.places, "run", "done", "");
  EXPECT_FALSE(fs::exists(fs::path(elsewhere) / kWorkspaceRecordFile));
  EXPECT_TRUE(capture.contains(log::Stream::err, "[workspace] could not write " + elsewhere));

  // A record file planted as a link to somewhere else is replaced, not written through.
  exec_batch(t.db->lock_database_connection().get(), "UPDATE workspaces SET home_dir = '" + site + "'")
      .value();
  fs::remove(fs::path(site) / kWorkspaceRecordFile);
  fs::create_symlink(fs::path(elsewhere) / "victim.md", fs::path(site) / kWorkspaceRecordFile);
  finish_workspace_run(*t.db, t.places, "run", "done", "");
  EXPECT_FALSE(fs::exists(fs::path(elsewhere) / "victim.md"));
  EXPECT_FALSE(fs::is_symlink(fs::path(site) / kWorkspaceRecordFile));

  // A run that never filed anything has no workspace: nothing changes.
  finish_workspace_run(*t.db, t.places, "never-filed", "done", "x");
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM workspaces"), 1);
}

TEST(WorkspaceWiring, SavedEventsAndFinishedSessionsReachTheWorkspaces) {
  WorkspaceDb t;
  MapEnv env{{"HOME", (t.dir.path() / "home").string()}, {"TMPDIR", t.places.temp_dir.string()}};
  const std::string site = t.folder("work/site");
  create_operator_session(*t.db, "s1", t.chat, "Site run", "local").value();
  OperatorEventSinks sinks = operator_event_sinks(*t.db, env);
  sinks.trace_base = t.dir.path();
  // The filing sees the redacted event: a path that redaction hid names no place.
  ASSERT_TRUE(save_operator_event(*t.db, t.chat, "s1",
                                  json{{"type", "op_step_progress"},
                                       {"build_dir", site},
                                       {"files_changed", {site + "/password.txt", site + "/a.html"}}},
                                  sinks));
  EXPECT_EQ(t.column("SELECT display FROM workspace_items WHERE kind = 'file'"),
            (std::vector<std::string>{site + "/a.html"}));
  ASSERT_TRUE(
      finish_operator_session(*t.db, "s1", "completed", "All good", workspace_finish_hook(*t.db, env)));
  EXPECT_EQ(t.text("SELECT status || '|' || summary FROM workspaces"), "completed|All good");
  EXPECT_NE(read_file(fs::path(site) / kWorkspaceRecordFile).find("Status: done"), std::string::npos);
  EXPECT_TRUE(fs::exists(t.dir.path() / "home" / "Sivo" / kWorkspaceIndexFile));
}

}  // namespace
}  // namespace sivo::db
