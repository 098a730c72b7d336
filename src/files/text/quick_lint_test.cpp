#include "files/text/quick_lint.h"

#include <gtest/gtest.h>

namespace sivo::files {
namespace {

TEST(QuickLint, HintsComeInTheirOrderOncePerKind) {
  struct Case {
    std::string text;
    std::string extension;
    std::vector<std::string> issues;
  };
  const Case cases[] = {
      {"    print('x')  \n", "py", {"f:1: trailing whitespace", "f:1: print() (use logging instead)"}},
      {"console.log(1) // todo\n", "JS", {"f:1: contains TODO"}},  // the extension as written
      {"console.log(1)\n", "ts", {"f:1: console.log (remove for production)"}},
      {"fixme then todo\r\nok\n", "txt", {"f:1: contains TODO"}},
      {std::string(200, 'a') + "\n" + std::string(201, 'b'), "c", {"f:2: line too long (201 chars)"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(quick_lint(c.text, "f", c.extension), c.issues) << c.text.substr(0, 30);
}

TEST(QuickLint, ACsvBecomesAnEscapedTableCutAtItsRows) {
  const SheetTable table = csv_table("h1,h2\na<b,\"x,y\"\nlast,row\n", 2);
  EXPECT_EQ(table.rows, 2u);
  EXPECT_NE(table.html.find("<th style='border:1px solid #333;padding:4px 8px'>h1</th>"), std::string::npos);
  EXPECT_NE(table.html.find(">a&lt;b</td>"), std::string::npos);
  EXPECT_NE(table.html.find(">\"x</td>"), std::string::npos) << "no quoting rules: split at the comma";
  EXPECT_EQ(table.html.find("last"), std::string::npos);
  EXPECT_EQ(csv_table("a\nb\n", 0).rows, 0u);
}

// The converter's complaint is cut after 200 characters, whatever bytes they take.
TEST(QuickLint, AConverterFailureKeepsItsFirstTwoHundredCharacters) {
  std::string said;
  for (int i = 0; i < 150; ++i) said += "\xc3\xa9";  // "é", two bytes each
  said += "tail";
  std::string expected = "Python conversion failed: ";
  for (int i = 0; i < 150; ++i) expected += "\xc3\xa9";
  expected += "tail";
  EXPECT_EQ(conversion_failure_detail(said), expected);
  EXPECT_EQ(conversion_failure_detail(std::string(250, 'x')), "Python conversion failed: " + std::string(200, 'x'));
}

}  // namespace
}  // namespace sivo::files
