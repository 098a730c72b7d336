// Carry-over: the names a request offers, and which file an earlier run listed is brought (the
// newest under the node's scratch folders, a regular file of at most a million bytes, never a link
// nor a path that steps out of them).
#include "operator/entry/carry_over.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/testing/temp_dir.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(CarryOver, TheRequestNamesTheFilesItMayBring) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"now fix the scoring in game.py.", {"game.py"}},
      {"compare (utils.py), `main.rs` and \"notes.md\"; keep game.py", {"utils.py", "main.rs", "notes.md", "game.py"}},
      {"use src/game.py or C:\\x\\game.py", {}},
      {"fix a.b and x.unknownext and .py and ab", {}},
      {"the file my$game.py", {}},
      {"game.py game.py GAME.PY", {"game.py", "GAME.PY"}},
      {"a1.py a2.py a3.py a4.py a5.py a6.py a7.py a8.py a9.py", {"a1.py", "a2.py", "a3.py", "a4.py", "a5.py",
                                                                  "a6.py", "a7.py", "a8.py"}},
  };
  for (const auto& [request, names] : cases) EXPECT_EQ(carry_over_names(request), names) << request;
  const std::string longest = std::string(61, 'a') + ".py";
  EXPECT_EQ(carry_over_names(longest), std::vector<std::string>{longest}) << "64 bytes";
  EXPECT_TRUE(carry_over_names("a" + longest).empty()) << "65 bytes";
}

TEST(CarryOver, TheNewestListedFileUnderTheScratchFoldersIsChosen) {
  sivo::testing::TempDir dir;
  const fs::path temp = dir.path() / "tmp";
  const std::vector<std::string> roots = carry_over_roots(temp);
  const fs::path older = temp / "sivo-code-task-0001" / "game.py";
  const fs::path newer = temp / "sivo-artifacts" / "run2" / "Game.py";
  const fs::path big = temp / "sivo-artifacts" / "run3" / "game.py";
  const fs::path outside = dir.path() / "elsewhere" / "game.py";
  for (const fs::path& p : {older, newer, big, outside}) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "print('x')\n";
  }
  fs::resize_file(big, kCarryOverMaxBytes + 1);
  const fs::path link = temp / "sivo-artifacts" / "run4" / "game.py";
  fs::create_directories(link.parent_path());
  fs::create_symlink(outside, link);
  const std::string stepping = (temp / "sivo-artifacts" / ".." / ".." / "elsewhere" / "game.py").string();

  auto event = [](std::vector<std::string> files) { return json{{"payload", {{"files_changed", files}}}}; };
  const json events = json::array({event({older.string()}), event({newer.string()}), event({outside.string()}),
                                   event({big.string(), link.string(), stepping})});
  EXPECT_EQ(earlier_run_file(events, "game.py", roots), newer)
      << "the newest usable one; outside, too large, a link or stepping out are passed over";
  EXPECT_EQ(earlier_run_file(json::array({events[0]}), "GAME.py", roots), older);
  EXPECT_FALSE(earlier_run_file(events, "other.py", roots));
  EXPECT_FALSE(earlier_run_file(json::array({json{{"payload", {{"files_changed", "game.py"}}}}}), "game.py", roots));
}

}  // namespace
}  // namespace sivo::operator_
