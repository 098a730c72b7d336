#include "operator/text/requested_files.h"

#include <gtest/gtest.h>

#include "operator/testing/case_rows.h"

namespace sivo::operator_ {
namespace {

using Files = std::vector<std::string>;

TEST(RequestedFiles, NamedListedAndAbsoluteFiles) {
  const testing::Row<const char*, Files> cases[] = {
      {"Create a file named notes.txt with my list", {"notes.txt"}},
      {"write hello.py and utils.py", {"hello.py", "utils.py"}},
      {"Write app.js, style.css and index.html.", {"app.js", "style.css", "index.html"}},
      {"use React.js for the page", {}},
      {"use three.js for the page", {}},
      {"use app.js for the page", {"app.js"}},
      {"make me a landing page for my bakery", {}},
      // A file named after the kind of thing it is, and its companion named after "file".
      {"Make a page index.html with its script in a separate file app.js: a button that counts.",
       {"index.html", "app.js"}},
      {"write a web page site.html", {"site.html"}},
      {"Make the page look calmer", {}},
      {"save it to /tmp/out/report.md please", {"/tmp/out/report.md"}},
      {"ctx line\n## Operator request\nwrite \"summary.md\" now", {"summary.md"}},
      // A quoted name is the named file whatever its extension; typographic quotes count too.
      {"Save it as \"plan.v2x\" please", {"plan.v2x"}},
      {"Save it as \u201cplan.v2x\u201d please", {"plan.v2x"}},
      {"Save it as \u300cplan.v2x\u300d please", {"plan.v2x"}},
      // A route the page's server answers is no folder to put the page in.
      {"make a notes board index.html with a node backend that serves GET /api/notes and POST /api/notes",
       {"index.html"}},
      // A request that counts its files asks for each, whatever describes them in between; no more
      // names than it counts.
      {"Create three Python files: shapes.py with area(w, h), geometry.py with perimeter(w, h) built on "
       "shapes, and test_geometry.py with pytest tests for both.",
       {"shapes.py", "geometry.py", "test_geometry.py"}},
      {"Write 2 markdown files - apples.md about the fruit, then pears.md on pears; see notes.md",
       {"apples.md", "pears.md"}},
      {"I need four files: a.txt listing x, b.txt holding y, c.txt for z and d.txt with w",
       {"a.txt", "b.txt", "c.txt", "d.txt"}},
  };
  testing::expect_rows(cases, [](const char* request) { return requested_files(request); });
}

TEST(RequestedFiles, AnchoredReading) {
  const testing::Row<const char*, Files> cases[] = {
      {"Create /tmp/proj/main.py and utils.py and data.json", {"/tmp/proj/main.py", "/tmp/proj/utils.py"}},
      {"Put page.html and style.css in /tmp/site/", {"/tmp/site/page.html", "/tmp/site/style.css"}},
      // A web route the page talks to is no file in the folder, whichever route prefix it has.
      {"Put page.html in /tmp/site/; it loads /v1/2.json and /rest/3.json", {"/tmp/site/page.html"}},
      {"Put page.html and style.css in /tmp/site/ as a landing page",
       {"/tmp/site/index.html", "/tmp/site/page.html", "/tmp/site/style.css"}},
      {"Create /tmp/out/file1.txt through /tmp/out/file4.txt",
       {"/tmp/out/file1.txt", "/tmp/out/file2.txt", "/tmp/out/file3.txt", "/tmp/out/file4.txt"}},
      {"Create /tmp/out/file1.txt through /tmp/out/file60.txt",
       {"/tmp/out/file1.txt", "/tmp/out/file60.txt"}},
      {"Fix the bug in the repository in /nowhere/app/main.py", {}},
      {"Build a task board in /tmp/board",
       {"/tmp/board/app.js", "/tmp/board/index.html", "/tmp/board/package.json", "/tmp/board/styles.css"}},
  };
  testing::expect_rows(cases, [](const char* request) { return requested_files(request); });
  EXPECT_EQ(requested_files("write notes.md into ~/docs/", "/home/kim"), (Files{"/home/kim/docs/notes.md"}));
}

TEST(RequestedFiles, LibrariesAndAddressesAreNoOutputs) {
  EXPECT_EQ(requested_files("create React.js"), (Files{"React.js"}));
  EXPECT_EQ(requested_files_excluding_libraries("create react.js and app.js"), (Files{"app.js"}));
}

TEST(RequestedFiles, WriteOrderAndLibraries) {
  std::vector<std::string> files = {"package.json", "server.js", "utils.js",
                                    "index.html",   "README.md", "config.toml"};
  std::stable_sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
    return output_file_order_key(a) < output_file_order_key(b);
  });
  EXPECT_EQ(files,
            (Files{"package.json", "config.toml", "utils.js", "server.js", "README.md", "index.html"}));
  struct Key {
    const char* path;
    int key;
  };
  for (const Key k : {Key{"app.ts", 2}, Key{"App.py", 2}, Key{"main.go", 2}, Key{"lib.rs", 1},
                      Key{"page.htm", 4}, Key{"styles.css", 3}})
    EXPECT_EQ(output_file_order_key(k.path), k.key) << k.path;
  EXPECT_FALSE(is_not_library_file("vendor/three.min.js"));
  EXPECT_FALSE(is_not_library_file("React-DOM.js"));
  EXPECT_TRUE(is_not_library_file("my-react.js"));
  EXPECT_FALSE(is_plain_file_name("https://x/a.js"));
  EXPECT_FALSE(is_plain_file_name("\"a.js"));
  EXPECT_EQ(requested_files_excluding_libraries("create index.html, server.js and package.json"),
            (Files{"package.json", "server.js", "index.html"}));
}

}  // namespace
}  // namespace sivo::operator_
