// The inputs a task only reads: the writing-verb test, which named files are inputs, and the
// kernel's refusal to rewrite one.
#include "operator/kernel/protected_inputs.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"

namespace sivo::operator_::kernel {
namespace {

namespace fs = std::filesystem;

TEST(ProtectedInputs, TheWritingVerbTest) {
  struct Case {
    const char* request;
    const char* file;
    bool writes;
  };
  const Case cases[] = {
      {"please fix app.py", "app.py", true},
      {"save the results to out.txt", "out.txt", true},
      {"update the header in index.html", "index.html", true},
      {"read data.csv and summarise it", "data.csv", false},
      {"use notes.md as a source for index.html", "notes.md", false},
      {"put the chart into chart.html", "chart.html", true},
      {"in report.md, list the totals", "report.md", false},
      {"tidy calc.py, keeping its tests green", "calc.py", true},
      {"improve style.css so the cards line up", "style.css", true},
      {"summarise notes.md in three lines", "notes.md", false},
      {"anything", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(request_names_file_to_write(c.request, c.file), c.writes) << c.request;
}

TEST(ProtectedInputs, ExistingReadFilesAreInputsAndTheDeliverableNever) {
  sivo::testing::TempDir dir;
  for (const char* name : {"data.csv", "index.html", "notes.md"}) std::ofstream(dir.path() / name) << "x";
  const std::string goal =
      "read data.csv and notes.md, then update index.html to show the rows; also write summary.txt";
  const auto inputs = protected_inputs(goal, dir.path(), dir.path() / "index.html");
  EXPECT_EQ(inputs, (std::vector<fs::path>{dir.path() / "data.csv", dir.path() / "notes.md"}));
  // Without the page as the primary artifact the writing verb still keeps it out.
  EXPECT_EQ(protected_inputs(goal, dir.path(), std::nullopt).size(), 2u);
  // A missing file is no input.
  EXPECT_TRUE(protected_inputs("read missing.csv into index.html", dir.path(), std::nullopt).empty());
  EXPECT_TRUE(protected_inputs(goal, std::nullopt, std::nullopt).empty());
}

TEST(ProtectedInputs, TheRefusalPointsAtTheDeliverable) {
  const std::vector<fs::path> inputs = {"/w/data.csv"};
  EXPECT_EQ(protected_input_refusal("/w/data.csv", inputs, "index.html"),
            "Refused: /w/data.csv is an INPUT you were asked to read, not a file to rewrite. It is "
            "unchanged. The inputs "
            "are read-only: /w/data.csv. Write your result to index.html with write_file now.");
  EXPECT_EQ(protected_input_refusal("/w/data.csv", inputs, std::nullopt),
            "Refused: /w/data.csv is an INPUT you were asked to read, not a file to rewrite. It is "
            "unchanged. Write your "
            "result to the deliverable the task names, or use str_replace if the task really asks to change "
            "this file.");
}

}  // namespace
}  // namespace sivo::operator_::kernel
