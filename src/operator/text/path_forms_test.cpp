// The local file part of a page's reference, as the checks look it up beside the page.
#include "operator/text/path_forms.h"

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

namespace sivo::operator_ {
namespace {

TEST(PathForms, APageReferenceIsCutToItsLocalFilePart) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"././assets/app.js?v=3#top", "assets/app.js"},
      {"  style.css  ", "style.css"},
      {"#top", ""},
      {"?only=query", ""},
      {"", ""},
      {"../up/one.js", "../up/one.js"},
      {"/about.html#team", "/about.html"},
      {"a.js#x?y", "a.js"},
      {".//b.js", "/b.js"},
  };
  for (const auto& [reference, local] : cases) EXPECT_EQ(local_page_reference(reference), local) << reference;
}

// One spelling for a file however it was written: absolute, canonical, with slashes; the blanks a
// person or a model left around it are dropped, and a missing file keeps the joined form.
TEST(PathForms, AnAbsolutePathIsCanonicalAndTrimmed) {
  sivo::testing::TempDir dir;
  std::ofstream(dir.path() / "page.html") << "x";
  const std::string real = std::filesystem::canonical(dir.path()).string();
  const std::string here = std::filesystem::current_path().string();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"  \t ", ""},
      {"  " + (dir.path() / "." / "page.html").string() + " ", real + "/page.html"},
      {(dir.path() / "missing" / ".." / "gone.txt").string(), (dir.path() / "missing" / ".." / "gone.txt").string()},
      {" not-here-at-all.txt\n", here + "/not-here-at-all.txt"},
  };
  for (const auto& [path, normal] : cases) EXPECT_EQ(normalize_absolute_path(path), normal) << path;
}

}  // namespace
}  // namespace sivo::operator_
