#include "operator/execute/verified_edit.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"
#include "operator/testing/put_file.h"

namespace sivo::operator_::execute {
namespace {

using sivo::operator_::testing::put_file;

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

TEST(VerifiedEdit, TheRequestsEditWordsSymbolsAndPercentages) {
  EXPECT_TRUE(asks_for_edit("Please FIX the parser"));
  EXPECT_TRUE(asks_for_edit("replace the banner"));
  EXPECT_FALSE(asks_for_edit("write hello.txt with hi"));

  struct Case {
    std::string request;
    Strings symbols;
    Strings literals;
  };
  const std::vector<Case> cases = {
      // The named-symbol reading and the word after a definition marker, as the request spells it.
      {"fix the function called parse_total so that it handles a 15% tax",
       {"called", "parse_total"},
       {"1.15", "15%"}},
      {"Update the method Total_Sum defined in shop.py", {"Total_Sum", "shop"}, {}},
      // Too short, or no letter: no symbol; the $ of an identifier stays.
      {"add to function ab and method 123 and function $el_1", {"$el_1"}, {}},
      // Brackets and punctuation are trimmed; a word that is no plain number is not a percentage.
      {"raise it by (7.25%), then 20%; not x%, 1.2.3% or 1,5%", {}, {"1.07", "1.20", "20%", "7.25%"}},
      {"add 10% and 10% again", {}, {"1.10", "10%"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(requested_edit_symbols(c.request), c.symbols) << c.request;
    EXPECT_EQ(requested_percent_literals(c.request), c.literals) << c.request;
  }
}

TEST(VerifiedEdit, TheFirstTouchedFileHoldingTheRequestedEditIsFound) {
  sivo::testing::TempDir dir;
  put_file(dir.path() / "tax.py", "def parse_total(x):\n    return x * 1.15\n");
  put_file(dir.path() / "plain.py", "def parse_total(x):\n    return x\n");
  put_file(dir.path() / "other.py", "def other():\n    return 1.15\n");
  fs::create_directories(dir.path() / "folder");
  const std::string tax = "fix the function called parse_total so that it handles a 15% tax";
  struct Case {
    std::string request;
    Strings touched;
    std::optional<std::string> found;
  };
  const std::vector<Case> cases = {
      {tax, {"tax.py"}, "tax.py"},
      // The symbol without the percentage, or the percentage without the symbol, is not the edit.
      {tax, {"plain.py"}, std::nullopt},
      {tax, {"other.py"}, std::nullopt},
      // List order decides; a folder and a missing file are passed over.
      {tax, {"folder", "missing.py", "plain.py", "tax.py"}, "tax.py"},
      {tax, {(dir.path() / "tax.py").string()}, (dir.path() / "tax.py").string()},
      // A request without edit words, or a run that touched nothing, never gets here.
      {"make parse_total handle a 15% tax", {"tax.py"}, std::nullopt},
      {tax, {}, std::nullopt},
      // Neither symbols nor literals: the first readable touched file.
      {"fix calc.py", {"missing.py", "plain.py"}, "plain.py"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(file_with_requested_edit(c.request, c.touched, dir.path()), c.found)
        << c.request << " / " << ::testing::PrintToString(c.touched);
}

}  // namespace
}  // namespace sivo::operator_::execute
