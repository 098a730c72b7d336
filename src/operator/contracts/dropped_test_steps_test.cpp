#include "operator/contracts/dropped_test_steps.h"

#include <gtest/gtest.h>

namespace sivo::operator_::contracts {
namespace {

const std::vector<SourceFile> kShout = {{"shout", "def shout(s):\n    return s.upper()\n"}};

TEST(WriteTestStep, ANumberedRequestWithATestStepAndExamplesGivesOneAssertionPerExample) {
  const std::string request =
      "1. Write shout(text) in shout.py that upper-cases its text. 2. Write a test for it: "
      "shout('hi') -> 'HI' and shout('hi') => \"HI\".";
  const std::optional<WriteTestStep> found = find_write_test_step(request, kShout, {"shout.py"});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->step, (DroppedTestStep{"shout", "shout", "test_shout.py"}));
  // The same example with either arrow and either quote on its value is one assertion.
  EXPECT_EQ(write_test_file_text(found->step, found->examples),
            "import ast\nimport shout\n\n\ndef test_shout():\n"
            "    assert shout.shout(*ast.literal_eval('(\\'hi\\',)')) == 'HI'\n"
            "\n\nif __name__ == '__main__':\n    test_shout()\n    print('all tests passed')\n");
}

TEST(WriteTestStep, ALiteralExampleIsAssertedAgainstTheCalledFunction) {
  const std::string request = "1) add shout(s) to shout.py 2) add a test that checks it: 'ab' → 'AB'";
  const std::optional<WriteTestStep> found = find_write_test_step(request, kShout, {});
  ASSERT_TRUE(found);
  EXPECT_NE(write_test_file_text(found->step, found->examples)
                .find("    assert shout.shout(*ast.literal_eval('(\\'ab\\',)')) == 'AB'\n"),
            std::string::npos);
}

TEST(WriteTestStep, RequestsAndFoldersThatGiveNoStep) {
  const std::vector<SourceFile> tested = {kShout[0], {"checks", "import shout\nassert shout.shout('a') == 'A'\n"}};
  const std::vector<SourceFile> odd_stem = {{"my-shout", kShout[0].text}};
  struct Case {
    const char* why;
    std::string request;
    std::vector<SourceFile> modules;
    std::vector<std::string> existing;
  };
  const std::string good = "1. write shout(s). 2. write a unit test. shout('a') -> 'A'";
  const Case cases[] = {
      {"one numbered step", "1. write shout(s) and a unit test: shout('a') -> 'A'", kShout, {}},
      {"no test step", "1. write shout(s). 2. document it. shout('a') -> 'A'", kShout, {}},
      {"the expected value is a word", "1. write shout(s). 2. write a unit test. shout('a') -> A", kShout, {}},
      {"no module declares it", good, {{"other", "def loud(s):\n    pass\n"}}, {}},
      {"another module tests it already", good, tested, {}},
      {"a module stem that cannot be imported", good, odd_stem, {}},
      {"every test name taken", good, kShout, {"test_shout.py", "shout_test.py", "test_shout_gen.py"}},
      {"no modules", good, {}, {}},
  };
  for (const Case& c : cases) EXPECT_FALSE(find_write_test_step(c.request, c.modules, c.existing)) << c.why;
  // "do not write a test" still names a test step here.
  EXPECT_TRUE(find_write_test_step("1. write shout(s). 2. do not write a test yet. shout('a') -> 'A'", kShout, {}));
}

TEST(WriteTestStep, TheTestNameFallsBackWhenTheFirstIsTaken) {
  EXPECT_EQ(free_test_file_name("m", {"test_m.py"}), "m_test.py");
  EXPECT_EQ(free_test_file_name("m", {"test_m.py", "m_test.py"}), "test_m_gen.py");
  EXPECT_EQ(free_test_file_name("m", {"test_n.py"}), "test_m.py");
}

TEST(WriteTestStep, RequestTextReachesTheTestOnlyAsALiteral) {
  // The call's argument text is code in the request; in the test it is a string that
  // ast.literal_eval refuses, so nothing of it runs.
  const std::vector<ArrowExample> examples = {{"__import__('os').system('touch PWNED')", "0", "shout"},
                                              {"'x', 2", "-1.5", "shout"}};
  const std::string text = write_test_file_text({"shout", "shout", "test_shout.py"}, examples);
  EXPECT_NE(text.find("ast.literal_eval('(__import__(\\'os\\').system(\\'touch PWNED\\'),)')) == 0\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("ast.literal_eval('(\\'x\\', 2,)')) == -1.5\n"), std::string::npos) << text;
  // With no example of the function the test has a body that passes.
  EXPECT_NE(write_test_file_text({"m", "f", "test_m.py"}, {{"1", "2", "g"}}).find("def test_f():\n    pass\n"),
            std::string::npos);
}

TEST(SeparateTestStep, ARequestForASeparateTestThatIsRunGivesTheModuleAndTheName) {
  const std::vector<SourceFile> modules = {{"notes", "# is_prime is below\n"},
                                           {"primes", "def is_prime(n):\n    return n > 1\n"}};
  const std::string request =
      "Write is_prime(n) in primes.py that checks the first several prime numbers, then write a test file and "
      "run it.";
  const std::optional<DroppedTestStep> step = find_dropped_test_step(request, modules, {"primes.py"});
  ASSERT_TRUE(step);
  EXPECT_EQ(*step, (DroppedTestStep{"primes", "is_prime", "test_primes.py"}));
  const std::optional<std::string> builtin = builtin_prime_test_text(request, *step);
  ASSERT_TRUE(builtin);
  EXPECT_TRUE(builtin->starts_with("import primes\n\n\ndef test_is_prime_first_several_primes():\n"
                                   "    for n in [2, 3, 5, 7, 11, 13]:\n        assert primes.is_prime(n), "
                                   "f\"{n} should be prime\"\n"))
      << *builtin;
  EXPECT_FALSE(builtin_prime_test_text("Write is_prime(n), then write a test file and run it.", *step));

  for (const char* refused : {"Write is_prime(n), then write a test file and run it. Skip the test for now.",
                              "Write is_prime(n) and don't write a test; run it.", "Write is_prime(n) and run it.",
                              "Write a test file for the primes and run it."})
    EXPECT_FALSE(find_dropped_test_step(refused, modules, {})) << refused;
}

TEST(SeparateTestStep, AMutantReplacesTheFunctionAndTheInstructionNamesTheFiles) {
  EXPECT_EQ(mutant_module_text("def f(x):\n    return x", "f", "True"),
            "def f(x):\n    return x\nf = lambda *args, **kwargs: True\n");
  EXPECT_EQ(mutant_module_text("def f(x):\n    return x\n", "f", "False"),
            "def f(x):\n    return x\nf = lambda *args, **kwargs: False\n");
  EXPECT_TRUE(looks_like_test_of("from m import f\nassert f(1)\n", "f"));
  EXPECT_TRUE(looks_like_test_of("def test_f(): pass\n", "f"));
  EXPECT_FALSE(looks_like_test_of("print(f(1))\n", "f"));
  const std::string text = separate_test_instruction({"primes", "is_prime", "test_primes.py"});
  EXPECT_TRUE(text.starts_with("The task asked to write a SEPARATE test file for the `is_prime` function (defined "
                               "in `primes.py`)"))
      << text;
  EXPECT_NE(text.find("when run as `python3 test_primes.py`, raises AssertionError"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("Do NOT modify primes.py. Then it will be run.")) << text;
}

}  // namespace
}  // namespace sivo::operator_::contracts
