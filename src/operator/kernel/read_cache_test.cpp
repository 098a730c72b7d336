// The read cache: a repeated read of an unchanged file is answered from memory, a changed file is
// read again, a call that may change files empties the cache, and a read of the file just
// written is answered from the write.
#include "operator/kernel/read_cache.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"

namespace sivo::operator_::kernel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(ReadCache, AnUnchangedFileIsAnsweredFromMemoryAndAChangedOneIsReadAgain) {
  sivo::testing::TempDir dir;
  const std::string page = (dir.path() / "index.html").string();
  write(page, "<p>one</p>");
  ReadCache cache;
  std::string line;
  EXPECT_FALSE(cache.pre_answer(page, {}, line));
  cache.store(page, {}, file_identity(page), "1\t<p>one</p>");
  const auto hit = cache.pre_answer(page, {}, line);
  ASSERT_TRUE(hit);
  EXPECT_TRUE(hit->starts_with("[" + page + " is unchanged since your last read - 12 bytes, same content.]"))
      << *hit;
  EXPECT_NE(line.find("cache hit for " + page + " (hits_this_turn=1)"), std::string::npos) << line;
  EXPECT_EQ(cache.hits_this_turn(), 1u);
  // Another view is another entry.
  EXPECT_FALSE(cache.pre_answer(page, read_view_of(json{{"offset", 5}}), line));

  write(page, "<p>one, and two</p>");
  EXPECT_FALSE(cache.pre_answer(page, {}, line)) << "the file changed: read it again";
  cache.start_turn();
  EXPECT_EQ(cache.hits_this_turn(), 0u);
}

// A rewrite within one timestamp tick keeps size and time; only the content tells it apart.
TEST(ReadCache, ASameSizeRewriteUnderTheSameTimeIsReadAgain) {
  sivo::testing::TempDir dir;
  const std::string page = (dir.path() / "index.html").string();
  const auto rewrite_in_place = [&](const std::string& text) {
    const fs::file_time_type stamp = fs::last_write_time(page);
    write(page, text);
    fs::last_write_time(page, stamp);
  };
  write(page, "<p>one</p>");
  ReadCache cache;
  std::string line;
  cache.store(page, {}, file_identity(page), "1\t<p>one</p>");
  ASSERT_TRUE(cache.pre_answer(page, {}, line));
  rewrite_in_place("<p>two</p>");
  EXPECT_FALSE(cache.pre_answer(page, {}, line)) << "the old text was answered for new content";

  cache.after_call("write_file", json{{"path", page}}, true);
  ASSERT_TRUE(cache.pre_answer(page, {}, line));
  rewrite_in_place("<p>six</p>");
  EXPECT_FALSE(cache.pre_answer(page, {}, line)) << "a file changed since the write is not what was written";

  // A read that raced such a rewrite is not kept either.
  const auto before = file_identity(page);
  rewrite_in_place("<p>ten</p>");
  cache.store(page, {}, before, "1\t<p>six</p>");
  EXPECT_FALSE(cache.pre_answer(page, {}, line));
}

TEST(ReadCache, AReadThatRacedAChangeIsNotKept) {
  sivo::testing::TempDir dir;
  const std::string page = (dir.path() / "a.txt").string();
  write(page, "before");
  ReadCache cache;
  const auto before = file_identity(page);
  write(page, "after, longer");
  cache.store(page, {}, before, "before");
  std::string line;
  EXPECT_FALSE(cache.pre_answer(page, {}, line));
  cache.store(page, {}, std::nullopt, "x");  // the file was missing before the read
  EXPECT_FALSE(cache.pre_answer(page, {}, line));
}

TEST(ReadCache, CallsThatMayChangeFilesEmptyTheCache) {
  sivo::testing::TempDir dir;
  const std::string page = (dir.path() / "a.txt").string();
  write(page, "text");
  struct Case {
    const char* tool;
    bool kept;
  };
  for (const Case c : {Case{"list_files", true}, Case{"web_search", true}, Case{"bash", false},
                       Case{"str_replace", false}, Case{"run_command", false}}) {
    ReadCache cache;
    cache.store(page, {}, file_identity(page), "text");
    cache.after_call(c.tool, json::object(), true);
    std::string line;
    EXPECT_EQ(cache.pre_answer(page, {}, line).has_value(), c.kept) << c.tool;
  }
}

TEST(ReadCache, AReadOfTheFileJustWrittenIsAnsweredFromTheWrite) {
  sivo::testing::TempDir dir;
  const std::string page = (dir.path() / "site" / "index.html").string();
  fs::create_directories(fs::path(page).parent_path());
  write(page, "<html>12345</html>");
  ReadCache cache;
  cache.after_call("write_file", json{{"path", page}}, true);
  std::string line;
  // The model names it relative to its folder: one path ends with the other.
  const auto answer = cache.pre_answer("site/index.html", {}, line);
  EXPECT_FALSE(answer) << "a relative name is not the file the process sees";
  const auto same = cache.pre_answer(page, {}, line);
  ASSERT_TRUE(same);
  EXPECT_TRUE(
      same->starts_with("index.html is exactly what you just wrote (18 bytes, unchanged since your "
                        "write_file)."))
      << *same;
  EXPECT_NE(line.find("just-written " + page), std::string::npos);
  // A ranged read is not answered from the write.
  EXPECT_FALSE(cache.pre_answer(page, read_view_of(json{{"offset", 5}}), line));
  // A look leaves the record; another call or a failed write clears it.
  cache.after_call("list_files", json::object(), true);
  EXPECT_TRUE(cache.pre_answer(page, {}, line));
  cache.after_call("write_file", json{{"path", page}}, false);
  EXPECT_FALSE(cache.pre_answer(page, {}, line));
  // A changed file is no longer what was written.
  cache.after_call("write_file", json{{"path", page}}, true);
  write(page, "<html>changed since</html>");
  EXPECT_FALSE(cache.pre_answer(page, {}, line));
}

TEST(ReadCache, TheViewIsRangedOnlyWhenOffsetOrLimitIsGivenAndNotZero) {
  EXPECT_FALSE(read_view_of(json::object()).ranged);
  EXPECT_FALSE(read_view_of(json{{"offset", 0}, {"limit", 0}}).ranged);
  EXPECT_EQ(read_view_of(json{{"offset", 5}}), (ReadView{true, 5, 400}));
  EXPECT_EQ(read_view_of(json{{"limit", 20}}), (ReadView{true, 1, 20}));
  EXPECT_FALSE(read_view_of(json{{"offset", "5"}}).ranged);
}

TEST(ReadCache, AFolderOrALinkHasNoIdentity) {
  sivo::testing::TempDir dir;
  write(dir.path() / "f", "x");
  fs::create_symlink(dir.path() / "f", dir.path() / "l");
  EXPECT_TRUE(file_identity(dir.path() / "f"));
  EXPECT_FALSE(file_identity(dir.path() / "l"));
  EXPECT_FALSE(file_identity(dir.path()));
  EXPECT_FALSE(file_identity(dir.path() / "missing"));
}

}  // namespace
}  // namespace sivo::operator_::kernel
