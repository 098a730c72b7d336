#include "operator/execute/rename_contract.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"
#include "operator/testing/put_file.h"

namespace sivo::operator_::execute {
namespace {

using sivo::operator_::testing::put_file;

namespace fs = std::filesystem;

TEST(RenameContract, TheRequestNamesAFolderAndTwoDifferentNames) {
  sivo::testing::TempDir dir;
  put_file(dir.path() / "file.py", "x = 1\n");
  const std::string folder = dir.path().string();
  struct Case {
    std::string request;
    std::optional<std::pair<std::string, std::string>> names;
  };
  const std::vector<Case> cases = {
      {"rename the function load_cfg to load_config everywhere it is defined or called in " + folder,
       std::pair{std::string("load_cfg"), std::string("load_config")}},
      {"Rename function `foo` to `bar` everywhere in '" + folder + "'.",
       std::pair{std::string("foo"), std::string("bar")}},
      // A file is no folder: the next path-like token is looked at.
      {"rename the function foo to bar everywhere in " + (dir.path() / "file.py").string() + " " + folder,
       std::pair{std::string("foo"), std::string("bar")}},
      {"rename the function foo to bar in " + folder, std::nullopt},             // not everywhere
      {"rename the function foo to foo everywhere in " + folder, std::nullopt},  // the same name
      {"rename the function foo to 9bar everywhere in " + folder, std::nullopt},
      {"rename the function foo to bar everywhere in /no/such/folder", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto contract = read_rename_contract(c.request);
    ASSERT_EQ(contract.has_value(), c.names.has_value()) << c.request;
    if (!contract) continue;
    EXPECT_EQ(contract->old_name, c.names->first) << c.request;
    EXPECT_EQ(contract->new_name, c.names->second) << c.request;
  }
}

TEST(RenameContract, OnlyWholeWordsCountAndTheProjectsOwnFilesAreRead) {
  sivo::testing::TempDir dir;
  const RenameContract contract{"foo", "bar"};
  put_file(dir.path() / "a.py", "def bar():\n    return myfoo + foo_bar\n");
  put_file(dir.path() / "venv" / "lib.py", "def foo():\n    pass\n");
  put_file(dir.path() / "notes.txt", "foo\n");
  const auto files = rename_contract_files(dir.path());
  ASSERT_EQ(files.size(), 1u) << "venv and other kinds of files stay out";
  EXPECT_TRUE(rename_text_satisfied(contract, files));
  // The old name still standing in one comment line.
  put_file(dir.path() / "b.py", "# call foo here\nx = bar()\n");
  EXPECT_FALSE(rename_text_satisfied(contract, rename_contract_files(dir.path())));
  // A project whose only Python files are in venv has nowhere the new name stands.
  sivo::testing::TempDir empty;
  put_file(empty.path() / "venv" / "bar.py", "bar = 1\n");
  EXPECT_FALSE(rename_text_satisfied(contract, rename_contract_files(empty.path())));
}

}  // namespace
}  // namespace sivo::operator_::execute
