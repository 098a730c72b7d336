#include "operator/contracts/test_step_checks.h"

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"

namespace sivo::operator_::contracts {
namespace {

TEST(TestStepChecks, WhatAsksToWriteAndToRunATest) {
  struct Case {
    const char* request;
    bool write;
    bool write_and_run;
  };
  const Case cases[] = {
      {"Write a test for add() and run it", true, true},
      {"Write add() without a test, then run it", true, false},
      {"rewrite the test file", false, false},  // "rewrite" is not the whole word "write"
      {"add a test", true, false},              // no run phrase
      {"Please ADD A UNIT TEST and run the tests", true, true},
      {"make sure it works, then run it", false, false},  // no test phrase
      {"Create a test case for parse; don't write a test for format; run it", true, false},
      {"author_a test", false, false},  // the verb must stand alone
  };
  for (const Case& c : cases) {
    EXPECT_EQ(asks_to_write_test(c.request), c.write) << c.request;
    EXPECT_EQ(asks_to_write_and_run_test(c.request), c.write_and_run) << c.request;
  }
}

TEST(TestStepChecks, FirstCalledNameSkipsBuiltinsAndNonIdentifiers) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"print(add(2, 3))", "add"},
      {"(x)", std::nullopt},
      {"_calc(1)", "_calc"},
      {"call 9lives(2) or len(x)", std::nullopt},  // a name must start with a letter or '_'
      {"def range(str(int(x))) then total(y)", "total"},
  };
  for (const auto& [text, name] : cases) EXPECT_EQ(first_called_name(text), name) << text;
}

TEST(TestStepChecks, DefinesPythonFunctionReadsDefLinesOnly) {
  EXPECT_TRUE(defines_python_function("x = 1\n    async def  add (a, b):\n        pass\n", "add"));
  EXPECT_TRUE(defines_python_function("def add(a):\r\n", "add"));
  EXPECT_FALSE(defines_python_function("define add(a):\n", "add"));
  EXPECT_FALSE(defines_python_function("def adder(a):\n", "add"));
  EXPECT_FALSE(defines_python_function("# def add(a):\n", "add"));
  EXPECT_FALSE(defines_python_function("def add(a):\n", ""));
}

TEST(TestStepChecks, CsvTablesSplitAtEveryCommaAndSkipBlankLines) {
  const std::optional<CsvTable> t = parse_csv_table("\n id , name \n\n1,\"Smith, J\"\r\n  \n2,bo\n");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->header, (std::vector<std::string>{"id", "name"}));
  ASSERT_EQ(t->rows.size(), 2u);
  EXPECT_EQ(t->rows[0], (std::vector<std::string>{"1", "\"Smith", "J\""}));  // quotes are not read
  EXPECT_EQ(t->rows[1], (std::vector<std::string>{"2", "bo"}));
  EXPECT_FALSE(parse_csv_table(" \n\t\n"));
  EXPECT_FALSE(parse_csv_table(""));
  EXPECT_EQ(find_column_index({"id", "name"}, "Name"), 1u);
  EXPECT_EQ(find_column_index({"id", "name"}, "nam"), std::nullopt);
}

TEST(TestStepChecks, CaseAndWordHelpers) {
  EXPECT_EQ(apply_case("stra\xC3\x9F" "e", false), "STRASSE");
  EXPECT_EQ(apply_case("\xC3\x89LODIE", true), "\xC3\xA9lodie");
  EXPECT_TRUE(string_lists_differ({"a"}, {"a", "b"}));
  EXPECT_TRUE(string_lists_differ({"a"}, {"A"}));
  EXPECT_FALSE(string_lists_differ({"a", "b"}, {"a", "b"}));
  EXPECT_TRUE(contains_whole_identifier("subtotal = total_x + total", "total"));
  EXPECT_FALSE(contains_whole_identifier("subtotal", "total"));
  EXPECT_FALSE(contains_whole_identifier("Total", "total"));
  for (char c : std::string_view("\"'().<>[]`{}")) EXPECT_TRUE(is_value_edge_punctuation(c)) << c;
  for (char c : std::string_view("a_-/,:;")) EXPECT_FALSE(is_value_edge_punctuation(c)) << c;
}

TEST(TestStepChecks, PythonFilesBelowAFolderAreFoundAtAnyDepth) {
  sivo::testing::TempDir dir;
  for (const char* name : {"a.py", "pkg/b.py", "pkg/deep/c.py", "notes.txt", "pkg/d.pyc"}) dir.write(name, "x = 1\n");
  std::filesystem::create_directories(dir.path() / "folder.py");  // a folder is not a file
  std::vector<std::string> names;
  for (const auto& p : python_files_below(dir.path())) names.push_back(p.filename().string());
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"a.py", "b.py", "c.py"}));
  EXPECT_TRUE(python_files_below(dir.path() / "missing").empty());
}

}  // namespace
}  // namespace sivo::operator_::contracts
