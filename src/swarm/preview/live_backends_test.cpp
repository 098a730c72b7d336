#include "swarm/preview/live_backends.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"
#include "core/testing/write_file.h"

namespace sivo::swarm {
namespace {

namespace fs = std::filesystem;
using sivo::testing::TempDir;

using sivo::testing::write_file;

TEST(PreviewEntry, LiteralPortsBecomeTheChosenOne) {
  struct Case {
    const char* source;
    const char* wrapped;
  };
  for (const auto& c :
       std::vector<Case>{{"app.listen(3000)", "app.listen(4567)"},
                         {"const PORT = process.env.PORT || 8080;", "const PORT = process.env.PORT || 4567;"},
                         {"app.listen(PORT)", "app.listen(PORT)"},
                         {"server.listen( 80 , cb); let PORT=9", "server.listen( 4567 , cb); let PORT=4567"},
                         {"no port here", "no port here"}})
    EXPECT_EQ(wrap_preview_entry(c.source, 4567), c.wrapped) << c.source;
}

TEST(PreviewEntry, TheEntryComesFromThePackage) {
  TempDir dir;
  EXPECT_FALSE(fullstack_entry_for_dir(dir.path()));
  write_file(dir.path() / "package.json",
             R"({"scripts":{"start":"node src/server.js --watch"},"main":"index.mjs"})");
  write_file(dir.path() / "index.js", "x");
  EXPECT_EQ(fullstack_entry_for_dir(dir.path()),
            dir.path() / "index.js");  // the start script's file is missing
  write_file(dir.path() / "src" / "server.js", "x");
  EXPECT_EQ(fullstack_entry_for_dir(dir.path()), dir.path() / "src/server.js");
  write_file(dir.path() / "package.json", R"({"main":"index.mjs","scripts":{"start":"node ../up.js"}})");
  EXPECT_EQ(fullstack_entry_for_dir(dir.path()),
            dir.path() / "index.js");  // .mjs and paths out are not taken
}

TEST(PreviewShim, GoesRightAfterTheHeadOrInFront) {
  const std::string with_head =
      inject_preview_fetch_shim("<html><head><title>t</title></head></html>", "/swarm/preview/k/5/");
  EXPECT_TRUE(with_head.starts_with("<html><head><script>(function(){var P=\"/swarm/preview/k/5/\";"))
      << with_head;
  EXPECT_NE(with_head.find("</script><title>t</title>"), std::string::npos);
  const std::string without = inject_preview_fetch_shim("<p>hi</p>", "/b/\"x\"/");
  EXPECT_TRUE(without.starts_with("<script>(function(){var P=\"/b/\\\"x\\\"/\";")) << without;
  EXPECT_TRUE(without.ends_with("</script><p>hi</p>"));
}

}  // namespace
}  // namespace sivo::swarm
