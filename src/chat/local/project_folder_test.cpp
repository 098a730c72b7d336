// Which project folder a completion may read: the device's own, or a requested one inside a
// workspace root; never one outside, however it is spelled.
#include "chat/local/project_folder.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/testing/temp_dir.h"

namespace sivo::chat {
namespace {

namespace fs = std::filesystem;

TEST(ChooseProjectFolder, RequestedFoldersMustStayInsideAWorkspace) {
  sivo::testing::TempDir dir;
  const fs::path root = dir.path() / "work";
  fs::create_directories(root / "app" / "src");
  fs::create_directories(dir.path() / "secret");
  fs::create_symlink(dir.path() / "secret", root / "escape");
  const std::vector<fs::path> roots = {root};
  const std::string stored = (dir.path() / "stored").string();

  struct Case {
    const char* name;
    std::optional<std::string> requested;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"inside", (root / "app").string(), (root / "app").string()},
      {"nested and padded", "  " + (root / "app" / "src").string() + " ", (root / "app" / "src").string()},
      {"the root itself", root.string(), root.string()},
      {"outside", (dir.path() / "secret").string(), stored},
      {"dot-dot out", (root / "app" / ".." / ".." / "secret").string(), stored},
      {"link out", (root / "escape").string(), stored},
      {"missing", (root / "nope").string(), stored},
      {"the stored one", stored, stored},
      {"blank", "   ", stored},
      {"none", std::nullopt, stored},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> requested;
    if (c.requested) requested = *c.requested;
    EXPECT_EQ(choose_project_folder(requested, stored, roots), c.expected);
  }
  EXPECT_EQ(choose_project_folder(std::nullopt, "  ", roots), std::nullopt);
  EXPECT_EQ(choose_project_folder((dir.path() / "secret").string(), std::nullopt, roots), std::nullopt);
}

}  // namespace
}  // namespace sivo::chat
