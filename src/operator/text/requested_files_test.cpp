#include "operator/text/requested_files.h"

#include <gtest/gtest.h>

namespace sivo::operator_ {
namespace {

using Files = std::vector<std::string>;

TEST(RequestedFiles, NamedListedAndAbsoluteFiles) {
  struct Case {
    const char* request;
    Files files;
  };
  const Case cases[] = {
      {"Create a file named notes.txt with my list", {"notes.txt"}},
      {"write hello.py and utils.py", {"hello.py", "utils.py"}},
      {"Write app.js, style.css and index.html.", {"app.js", "style.css", "index.html"}},
      {"use React.js for the page", {}},
      {"use three.js for the page", {}},
      {"use app.js for the page", {"app.js"}},
      {"make me a landing page for my bakery", {}},
      {"save it to /tmp/out/report.md please", {"/tmp/out/report.md"}},
      {"ctx line\n## Operator request\nwrite \"summary.md\" now", {"summary.md"}},
  };
  for (const auto& c : cases) EXPECT_EQ(requested_files(c.request), c.files) << c.request;
}

TEST(RequestedFiles, LibrariesAndAddressesAreNoOutputs) {
  EXPECT_EQ(requested_files("create React.js"), (Files{"React.js"}));
  EXPECT_EQ(requested_files_excluding_libraries("create react.js and app.js"), (Files{"app.js"}));
}

}  // namespace
}  // namespace sivo::operator_
