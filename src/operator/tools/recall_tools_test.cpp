// recall_memory and session_brief through the executor, over a real memory store.
#include "operator/tools/recall_tools.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"
#include "db/memory/memory_entries.h"
#include "db/testing/db_fixtures.h"
#include "operator/code_search/repo_map.h"
#include "operator/testing/tool_run_kit.h"
#include "operator/tools/tool_executor.h"

namespace sivo::operator_ {
namespace {

using nlohmann::json;

struct RecallToolsFixture : ::testing::Test, operator_::testing::ToolRunKit {
  RecallToolsFixture() : ToolRunKit("build the page", false) { env.set("SIVORA_MEMORY_EMBEDDINGS", "off"); }

  void remember(const RequestContext& who, const std::string& key, const std::string& value) {
    const db::MemoryAccess m{*accounts.db, &who, &env};
    ASSERT_TRUE(db::upsert_global_memory(m, who.account_id, key, value, "fact", false));
  }
};

TEST_F(RecallToolsFixture, RecallMemoryReadsTheAccountsMemories) {
  ToolNode no_map;
  EXPECT_EQ(
      run_recall_memory(accounts.db.get(), env, SystemClock::instance(), *run, json::object(), {}, no_map),
      "Error: query is required");
  EXPECT_EQ(exec("recall_memory", {{"query", "zebra"}}),
            "No stored memory or repo knowledge matches that query. If this needs outside knowledge, use "
            "web_search; "
            "otherwise proceed with the build.");

  for (int i = 0; i < 7; ++i) {
    remember(accounts.owner, "zebra_" + std::to_string(i),
             "zebra stripes note " + std::to_string(i) + std::string(300, 'z'));
  }
  remember(accounts.other, "zebra_other", "zebra belongs to the other account");
  const std::string out = exec("recall_memory", {{"query", "zebra stripes"}});
  ASSERT_TRUE(out.starts_with("RECALLED (Sivo' own memory + repo knowledge):\n- [facts:zebra_")) << out;
  size_t lines = 0;
  for (size_t at = out.find("\n- ["); at != std::string::npos; at = out.find("\n- [", at + 1)) ++lines;
  EXPECT_EQ(lines, 5u);
  EXPECT_EQ(out.find("other account"), std::string::npos);
  // Each value shows its first 240 characters.
  const size_t first = out.find("] ") + 2;
  EXPECT_EQ(out.find('\n', first) - first, 240u);
}

TEST_F(RecallToolsFixture, RecallMemoryAddsTheRepoMapOfTheProject) {
  sivo::testing::TempDir project;
  std::ofstream(project.path() / "checkout.js") << "export function applyCoupon(cart) {}\n";
  run->project_folder = project.path();
  RepositoryIndexCache cache(clock);
  // The node's repository map over a real index cache.
  struct Mapper : ToolNode {
    RepositoryIndexCache& cache;
    explicit Mapper(RepositoryIndexCache& c) : cache(c) {}
    std::string repo_map(const std::filesystem::path& root, std::string_view query, size_t limit) override {
      return build_repo_map(cache, root, query, limit);
    }
  };
  services.node = std::make_shared<Mapper>(cache);
  EXPECT_EQ(exec("recall_memory", {{"query", "applyCoupon"}}),
            "RECALLED (Sivo' own memory + repo knowledge):\nREPO MAP (likely-relevant files for this task):\n"
            "- checkout.js (applyCoupon:1)\n");
}

TEST_F(RecallToolsFixture, SessionBriefListsTheRunsWrittenFiles) {
  EXPECT_EQ(
      exec("session_brief", json::object()),
      "## Session Brief\n\n### Files Changed\nNo files changed.\n\n### Status\nSession is in progress.");
  // The files the write tool records, in the order first written.
  sivo::testing::TempDir project;
  run->project_folder = project.path();
  for (const char* path : {"notes.txt", "app.js"}) {
    const std::string wrote = exec("write_file", {{"path", path}, {"content", "x\n"}});
    ASSERT_EQ(wrote.find("rror"), std::string::npos) << wrote;
  }
  const std::string index = (project.path() / "notes.txt").lexically_normal().generic_string();
  const std::string app = (project.path() / "app.js").lexically_normal().generic_string();
  EXPECT_EQ(exec("session_brief", json::object()), "## Session Brief\n\n### Files Changed\n- " + index +
                                                       "\n- " + app +
                                                       "\n\n### Status\nSession is in progress.");
}

}  // namespace
}  // namespace sivo::operator_
