#include "swarm/preview/live_backends.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"
#include "core/testing/write_file.h"
#include "core/time.h"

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

TEST(PreviewEntry, TheEntryIsTheFirstCandidateThatServes) {
  constexpr const char* kServes = "require('http').createServer(() => {}).listen(3000);\n";
  TempDir dir;
  EXPECT_FALSE(fullstack_entry_for_dir(dir.path()));
  // Without a package the usual entry files are tried, and the first that exists must serve.
  write_file(dir.path() / "app.js", "console.log('no server');\n");
  write_file(dir.path() / "index.js", kServes);
  EXPECT_FALSE(fullstack_entry_for_dir(dir.path())) << "app.js comes first and does not serve";
  write_file(dir.path() / "app.js", "app.listen(8080)\n");
  EXPECT_EQ(fullstack_entry_for_dir(dir.path()), dir.path() / "app.js");
  // The start script's first ".js" word, whatever runs it; a missing one is no entry at all.
  write_file(dir.path() / "package.json",
             R"({"scripts":{"start":"nodemon --inspect src/server.js"},"main":"index.js"})");
  EXPECT_FALSE(fullstack_entry_for_dir(dir.path())) << "the start script's file is missing";
  write_file(dir.path() / "src" / "server.js", kServes);
  EXPECT_EQ(fullstack_entry_for_dir(dir.path()), dir.path() / "src/server.js");
  // No ".js" word in the start script: "main"; an ".mjs" main falls back to the usual files.
  write_file(dir.path() / "package.json", R"({"scripts":{"start":"vite"},"main":"index.js"})");
  EXPECT_EQ(fullstack_entry_for_dir(dir.path()), dir.path() / "index.js");
  write_file(dir.path() / "package.json", R"({"scripts":{"start":"vite"},"main":"index.mjs"})");
  EXPECT_EQ(fullstack_entry_for_dir(dir.path()), dir.path() / "app.js");
  // A candidate outside the folder is never read.
  write_file(dir.path() / "package.json", R"({"scripts":{"start":"node ../up.js"}})");
  EXPECT_FALSE(fullstack_entry_for_dir(dir.path()));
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

// Two real projects served from the node's sandbox: a backend is kept while it is used, and the
// one left idle longer than the limit on the node's clock is stopped at the next request.
TEST(LiveBackends, ABackendIdleLongerThanTheLimitOnTheNodesClockIsStopped) {
  TempDir dir;
  for (const char* folder : {"data", "home"}) fs::create_directories(dir.path() / folder);
  // The sandbox finds bubblewrap on the PATH it is given.
  const MapEnv env{{"PATH", "/usr/local/bin:/usr/bin:/bin"}};
  ManualClock clock;
  LivePreviewBackends backends(env, clock, dir.path() / "data", dir.path() / "home");
  const auto project = [&](const char* name) {
    const fs::path folder = dir.path() / "jobs" / name;
    write_file(folder / "package.json", R"({"name":"app","main":"server.js"})");
    write_file(folder / "server.js",
               "require('http').createServer((req, res) => res.end('ok')).listen(3000);\n");
    return folder;
  };
  const fs::path first_dir = project("one"), second_dir = project("two");
  const auto first = backends.ensure(1, 7, first_dir);
  ASSERT_TRUE(first) << "the sandboxed server did not start";
  const auto second = backends.ensure(2, 7, second_dir);
  ASSERT_TRUE(second);
  EXPECT_EQ(backends.running(), 2u);

  const std::chrono::seconds idle = live_backend_limits(env).idle;
  clock.advance(idle - std::chrono::seconds(1));
  const auto again = backends.ensure(2, 7, second_dir);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->port, second->port) << "a backend in use is kept";
  EXPECT_EQ(backends.running(), 2u) << "the first backend is not idle past the limit yet";

  clock.advance(std::chrono::seconds(2));
  const auto kept = backends.ensure(2, 7, second_dir);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->port, second->port);
  EXPECT_EQ(backends.running(), 1u) << "the first backend was idle for longer than the limit";
}

}  // namespace
}  // namespace sivo::swarm
