// Which requests a small model's one-file fix takes, over real files (exactly one named test and
// one other named source inside the project, both small), and how it reads the model's answer.
#include "operator/entry/small_fix.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/testing/temp_dir.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void put_fix_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(SmallFix, TakesOneNamedTestAndOneNamedSourceInsideTheProject) {
  sivo::testing::TempDir dir;
  const fs::path repo = dir.path() / "repo";
  put_fix_file(repo / "calc.py", "def add(a, b):\n    return a - b\n");
  put_fix_file(repo / "numbers.py", "def two():\n    return 2\n");
  put_fix_file(repo / "tests" / "test_calc.py", "from calc import add\n");
  put_fix_file(repo / "big.py", std::string(20 * 1024, '#'));
  put_fix_file(dir.path() / "outside.py", "x = 1\n");
  struct Case {
    const char* request;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"tests/test_calc.py fails; fix calc.py", true},
      {"fix calc.py: tests/test_calc.py fails, see calc.py", true},
      {"tests/test_calc.py fails; fix calc.py or numbers.py", false},
      {"tests/test_calc.py fails; fix missing.py", false},
      {"tests/test_calc.py fails; fix ../outside.py", false},
      {"tests/test_calc.py fails; fix big.py", false},
      {"fix calc.py", false},
      {"the tests fail; make them pass", false},
  };
  for (const auto& c : cases) {
    const std::optional<SmallFix> fix = small_fix_of(c.request, repo);
    EXPECT_EQ(fix.has_value(), c.taken) << c.request;
    if (fix) {
      EXPECT_EQ(fix->test, fs::path("tests/test_calc.py")) << c.request;
      EXPECT_EQ(fix->source, fs::path("calc.py")) << c.request;
    }
  }
  const std::string absolute = "tests/test_calc.py fails; fix " + (dir.path() / "outside.py").string();
  EXPECT_FALSE(small_fix_of(absolute, repo)) << "a file outside the project by its absolute path";
}

TEST(SmallFix, TheAnswerIsTheWholeFileInItsOneField) {
  const auto reply = [](const std::string& content) { return json{{"message", {{"content", content}}}}; };
  EXPECT_EQ(small_fix_content(reply(R"({"content": "def add(a, b):\n    return a + b\n"})")),
            "def add(a, b):\n    return a + b\n");
  for (const std::string bad : {"def add(a, b): return a + b", R"({"content": "  \n"})",
                                R"({"file": "x = 1"})", R"({"content": 3})", ""})
    EXPECT_FALSE(small_fix_content(reply(bad))) << bad;
  EXPECT_FALSE(small_fix_content(json{{"message", {{"tool_calls", json::array()}}}}));
}

TEST(SmallFix, TheRequestCarriesTheFilesTheFailureAndWhatWasTriedSince) {
  const SmallFix fix{.test = "tests/test_calc.py", .source = "calc.py"};
  const json tried = small_fix_retry(R"({"content": "def add(a, b):\n    return a * b\n"})", "calc.py",
                                     "python -m pytest -q", "E       assert 6 == 5", false);
  const json body = small_fix_body("m", "tests/test_calc.py fails; fix calc.py", fix,
                                   "assert add(2, 3) == 5\n", "return a - b\n", "E  assert -1 == 5", tried);
  EXPECT_EQ(body["tool_choice"], "none");
  EXPECT_EQ(body["response_format"]["json_schema"]["schema"]["required"], json::array({"content"}));
  const json& messages = body["messages"];
  ASSERT_EQ(messages.size(), 4u) << messages;
  const std::string first = messages[1]["content"];
  for (const char* part : {"The task: tests/test_calc.py fails; fix calc.py\n\nThe test tests/test_calc.py",
                           "assert add(2, 3) == 5", "The file calc.py", "return a - b", "assert -1 == 5",
                           "Answer with the whole fixed calc.py."})
    EXPECT_NE(first.find(part), std::string::npos) << part << "\n" << first;
  EXPECT_EQ(messages[2]["role"], "assistant");
  EXPECT_NE(messages[3]["content"].get<std::string>().find("assert 6 == 5"), std::string::npos)
      << messages[3];
  const json unchanged = small_fix_retry("{}", "calc.py", "pytest", "", true);
  EXPECT_NE(unchanged[1]["content"].get<std::string>().find("That is calc.py unchanged"), std::string::npos);
}

}  // namespace
}  // namespace sivo::operator_
