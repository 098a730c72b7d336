// The output list a request names: the requested files in write order, then its other file
// tokens, without the data files it persists to or test files it did not ask for.
#include "operator/text/requested_output_paths.h"

#include <gtest/gtest.h>

namespace sivo::operator_ {
namespace {

TEST(RequestedOutputPaths, PersistedDataFilesAreNoOutputs) {
  const struct {
    const char* request;
    const char* path;
    bool persisted;
  } cases[] = {
      {"a notes app whose notes are persisted to data/notes.json between restarts", "data/notes.json", true},
      {"the app persists in store.DB", "store.db", true},
      {"the app persists in store.db", "/srv/store.db", true},  // the file name alone is mentioned
      {"write the results to out.json", "out.json", false},
      {"persisted to notes.md", "notes.md", false},  // not a data file kind
  };
  for (const auto& c : cases) EXPECT_EQ(is_persisted_data_file(c.request, c.path), c.persisted) << c.request;
  const std::string far = "persisted to " + std::string(80, ' ') + "x.json";
  EXPECT_FALSE(is_persisted_data_file(far, "x.json")) << "the phrase lies more than 80 bytes before the name";
}

TEST(RequestedOutputPaths, TheListHoldsEachNamedOutputOnce) {
  RequestRead changes;
  changes.changes_files = Tristate::yes;
  RequestRead unchanged;
  unchanged.changes_files = Tristate::no;
  const std::vector<std::string> app = resolve_requested_output_path(
      "Create app.py, a small service whose items are persisted to data.json between restarts", changes,
      "/h");
  EXPECT_EQ(std::ranges::count(app, "app.py"), 1);
  EXPECT_EQ(std::ranges::count(app, "data.json"), 0);
  const std::vector<std::string> page = resolve_requested_output_path(
      "Create a landing page at ~/site/index.html, styled by theme.css and ~/site/index.html", changes, "/h");
  EXPECT_EQ(std::ranges::count(page, "/h/site/index.html"), 1) << ::testing::PrintToString(page);
  EXPECT_EQ(std::ranges::count(page, "theme.css"), 1) << ::testing::PrintToString(page);
  // A read that says nothing changes asks for no files at all.
  const std::vector<std::string> none = resolve_requested_output_path(
      "Make a landing page at ~/site/index.html, styled by theme.css", unchanged, "/h");
  EXPECT_TRUE(none.empty()) << ::testing::PrintToString(none);
  // A test script the request only runs is none of its outputs.
  const std::vector<std::string> ran =
      resolve_requested_output_path("fix calc.py so run_tests.sh passes", changes, "/h");
  EXPECT_EQ(std::ranges::count(ran, "run_tests.sh"), 0) << ::testing::PrintToString(ran);
}

}  // namespace
}  // namespace sivo::operator_
