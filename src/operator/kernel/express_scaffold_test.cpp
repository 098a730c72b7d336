// The Express scaffold seeded beside a page in a real folder: its exact files, the routes taken
// from the task (stubs for named routes, working routes for a named resource, else the example),
// the note for each case, and a folder whose files are never overwritten.
#include "operator/kernel/express_scaffold.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"
#include "core/whole_file.h"

namespace sivo::operator_::kernel {
namespace {

namespace fs = std::filesystem;

TEST(ExpressScaffold, ThePackageAndTheServerAreTheVettedOnes) {
  EXPECT_EQ(express_package_json().size(), 158u);
  const std::string example = express_server_js("make a web page with a backend");
  EXPECT_TRUE(example.starts_with(
      "// Vetted Express scaffold - implement the route bodies, then build index.html.\n"));
  EXPECT_TRUE(example.ends_with(
      "app.listen(PORT, () => console.log('Server running on http://localhost:' + PORT));\n"));
  EXPECT_NE(example.find("//   app.get('/api/EXAMPLES'"), std::string::npos);
  // The template around the routes block is 1334 bytes with its placeholder of 16.
  const std::string stubs = express_server_js("a backend with GET /api/health");
  EXPECT_NE(stubs.find(
                "app.get('/api/health', (req, res) => {\n  // TODO: implement exactly what the task asks for "
                "GET /api/health\n  res.status(501).send('not implemented yet');\n});\n"),
            std::string::npos)
      << stubs;
  const std::string block =
      "// Routes created FROM THE TASK. Implement each body to do exactly what the task asks.\n"
      "app.get('/api/health', (req, res) => {\n  // TODO: implement exactly what the task "
      "asks for GET /api/health\n  res.status(501).send('not implemented yet');\n});\n";
  EXPECT_EQ(stubs.size() - block.size() + std::string("__ROUTES_BLOCK__").size(), 1334u);
  const std::string crud = express_server_js("a recipe app with a node backend");
  EXPECT_NE(crud.find("app.get('/api/recipe', (req, res) => res.json(load().recipe || []));"),
            std::string::npos)
      << crud;
  EXPECT_NE(crud.find("app.delete('/api/recipe/:id'"), std::string::npos);
}

TEST(ExpressScaffold, SeedingWritesWhatTheFolderLacksAndSaysWhatIsThere) {
  const struct {
    const char* goal;
    const char* note_start;
  } cases[] = {
      {"a notes board with POST /api/notes and GET /api/notes",
       "\n\nNOTE: server.js ALREADY EXISTS in this folder with the exact route stubs the task asks for (POST "
       "/api/notes, GET /api/notes), plus package.json."},
      {"an expenses tracker with a server",
       "\n\nNOTE: server.js ALREADY EXISTS in this folder with WORKING CRUD routes"},
      {"a page with a small backend",
       "\n\nNOTE: a vetted minimal Express scaffold is ALREADY in this folder"},
  };
  for (const auto& c : cases) {
    sivo::testing::TempDir dir;
    const fs::path folder = dir.path() / "site";
    const std::optional<std::string> note = seed_express_scaffold(folder, c.goal);
    ASSERT_TRUE(note) << c.goal;
    EXPECT_TRUE(note->starts_with(c.note_start)) << *note;
    EXPECT_EQ(read_whole_file(folder / "package.json"), std::string(express_package_json()));
    EXPECT_EQ(read_whole_file(folder / "server.js"), express_server_js(c.goal));
  }
  {
    sivo::testing::TempDir dir;
    EXPECT_EQ(seed_express_scaffold(dir.path(), "a page with a small backend").value_or("").size(), 580u);
  }

  // The person's own files stay as they are; with both there, nothing is seeded and nothing said.
  sivo::testing::TempDir dir;
  std::ofstream(dir.path() / "server.js") << "// mine";
  const std::optional<std::string> partly = seed_express_scaffold(dir.path(), "a page with a small backend");
  ASSERT_TRUE(partly) << "package.json was missing";
  EXPECT_EQ(read_whole_file(dir.path() / "server.js"), "// mine");
  EXPECT_FALSE(seed_express_scaffold(dir.path(), "a page with a small backend"));
  // A link in the scaffold's place is not written through.
  sivo::testing::TempDir linked;
  fs::create_symlink(linked.path() / "elsewhere.js", linked.path() / "server.js");
  seed_express_scaffold(linked.path(), "a page with a small backend");
  EXPECT_FALSE(fs::exists(linked.path() / "elsewhere.js"));
}

}  // namespace
}  // namespace sivo::operator_::kernel
