#include "api/knowledge/brain_store.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"

namespace sivo::api::knowledge {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void write_brain_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(BrainStore, FolderComesFromTheEnvironmentAndEachAccountHasItsOwn) {
  EXPECT_EQ(resolve_brain_dir(MapEnv{{"SIVO_BRAIN_DIR", "  /data/brain "}, {"HOME", "/home/u"}}),
            "/data/brain");
  EXPECT_EQ(resolve_brain_dir(MapEnv{{"SIVO_BRAIN_DIR", "   "}, {"HOME", "/home/u"}}),
            "/home/u/.sivora/second_brain");
  EXPECT_EQ(resolve_brain_dir(MapEnv{}), "./.sivora/second_brain");
  // The folder is taken as written: inner blanks and a leading tilde stay, Unicode white space
  // around it goes; HOME is used unchanged, an empty one giving a relative folder.
  EXPECT_EQ(resolve_brain_dir(MapEnv{{"SIVO_BRAIN_DIR", "\u3000/my brain\n"}}), "/my brain");
  EXPECT_EQ(resolve_brain_dir(MapEnv{{"SIVO_BRAIN_DIR", "~/kb"}}), "~/kb");
  EXPECT_EQ(resolve_brain_dir(MapEnv{{"HOME", ""}}), ".sivora/second_brain");
  EXPECT_EQ(resolve_brain_dir(MapEnv{{"HOME", "/home/u/"}}), "/home/u/.sivora/second_brain");
  EXPECT_EQ(account_brain_dir("/b", kOwnerAccountId), "/b");
  EXPECT_EQ(account_brain_dir("/b", 7), "/b/accounts/7");
}

TEST(BrainStore, TitleSummaryAndLinkRules) {
  EXPECT_EQ(wiki_page_title("no heading here", "my-notes"), "my notes");
  EXPECT_EQ(wiki_page_title("intro\n#  Plan \n# Later", "x"), "Plan");
  EXPECT_EQ(wiki_page_title("#Plan", "plan-b"), "plan b");
  EXPECT_EQ(wiki_page_summary("# T\nUpdated: 1\n\nBody line\nmore"), "Body line");
  EXPECT_EQ(wiki_page_summary("# T\n  # x\n"), "# x");
  EXPECT_EQ(wiki_page_summary("# T\nCreated: 5\n"), "");
  EXPECT_EQ(wiki_page_summary("# T\n" + std::string(300, 'a')).size(), 240u);
  EXPECT_EQ(extract_wiki_links("[[a]] [[ a ]] [[]] [[b"), (std::vector<std::string>{"a"}));
  EXPECT_EQ(extract_wiki_links("x [[One]] y [[Two]] [[One]]"), (std::vector<std::string>{"One", "Two"}));
}

TEST(BrainStore, PagesAreUpsertedOnceAndListedWithTheirRules) {
  sivo::testing::TempDir dir;
  const fs::path brain = dir.path() / "brain";
  ensure_brain_layout(brain);
  for (const char* sub : {"raw", "wiki/sources", "wiki/entities", "wiki/concepts"}) {
    EXPECT_TRUE(fs::is_directory(brain / sub)) << sub;
  }
  EXPECT_EQ(read_brain_text(brain, "schema.md")->size(), 233u);

  const std::string page = "wiki/entities/ada.md";
  upsert_wiki_page(brain, page, "Ada", "Ada is here.", "Known Facts", {"fact one", "fact two"}, "Doc A");
  const std::string first = *read_brain_text(brain, page);
  upsert_wiki_page(brain, page, "Ada", "Ada is here.", "Known Facts", {"fact one", "fact two"}, "Doc A");
  EXPECT_EQ(*read_brain_text(brain, page), first) << "the same upsert twice changes nothing";
  upsert_wiki_page(brain, page, "Other title", "other", "Related Concepts", {"[[Memory]]", "fact one"},
                   "Doc B");
  const std::string second = *read_brain_text(brain, page);
  EXPECT_TRUE(second.starts_with("# Ada\n\nUpdated: ")) << second;
  EXPECT_NE(
      second.find(
          "## Summary\nAda is here.\n\n## Known Facts\n- fact one\n- fact two\n\n## Sources\n- [[Doc A]]\n"
          "\n## Related Concepts\n- [[Memory]]\n- [[Doc B]]\n"),
      std::string::npos)
      << second;
  EXPECT_TRUE(second.ends_with("]]\n"));

  write_brain_file(brain / "wiki" / "sources" / "my-notes.md", "plain body [[Ada]]");
  write_brain_file(brain / "wiki" / "sources" / "notes.txt", "# not listed");
  write_brain_file(brain / "wiki" / "concepts" / "README.MD", "# not listed");
  write_brain_file(brain / "wiki" / "concepts" / "bad.md", "# Bad \xFF text");
  const json listing = list_wiki_pages(brain);
  ASSERT_EQ(listing["count"], 3) << listing.dump();
  std::map<std::string, json> by_path;
  for (const auto& entry : listing["pages"]) by_path[entry["path"]] = entry;
  EXPECT_EQ(by_path["sources/my-notes.md"]["title"], "my notes");
  EXPECT_EQ(by_path["sources/my-notes.md"]["links"], json({"Ada"}));
  EXPECT_EQ(by_path["sources/my-notes.md"]["sources"], json({"Ada"}));
  EXPECT_EQ(by_path["entities/ada.md"]["summary"], "Ada is here.");
  EXPECT_EQ(by_path["concepts/bad.md"]["title"], "bad") << "an unreadable page lists with empty text";
  EXPECT_GT(by_path["entities/ada.md"]["updated_at"].get<int64_t>(), 0);
  // The kinds come in their fixed order.
  EXPECT_EQ(listing["pages"][0]["kind"], "sources");
  EXPECT_EQ(listing["pages"][2]["kind"], "concepts");

  fs::remove_all(brain / "wiki" / "entities");
  EXPECT_EQ(list_wiki_pages(brain)["count"], 2) << "the entities are gone until pages come again";
  EXPECT_TRUE(fs::is_directory(brain / "wiki" / "entities")) << "the listing recreates the folder";
  rebuild_wiki_index(brain);
  const std::string index = *read_brain_text(brain, "wiki/index.md");
  EXPECT_TRUE(index.starts_with("# Sivo Second Brain\n\nUpdated: ")) << index;
  EXPECT_NE(index.find("## sources\n- [[my notes]] - `sources/my-notes.md`\n\n## entities\n\n## concepts\n"
                       "- [[bad]] - `concepts/bad.md`\n\n"),
            std::string::npos)
      << index;
}

}  // namespace
}  // namespace sivo::api::knowledge
