#include "operator/code_checks/edit_intent.h"

#include <gtest/gtest.h>

#include "operator/testing/case_rows.h"

namespace sivo::operator_::code_checks {
namespace {

constexpr const char* kParseRate = "add a function called `parse_rate` to billing.py";

TEST(EditIntent, AFileThatLacksTheNamedDefinitionIsNamedWithWhatItDefines) {
  const std::string file = "def parse_rates(text):\n    return 1\n";
  const auto message = parse_edit_intent(kParseRate, "src/billing.py", file, file);
  ASSERT_TRUE(message);
  EXPECT_EQ(*message,
            "the task asks for a function named `parse_rate` in billing.py, and this edit added a definition "
            "there, but `parse_rate` is NOT defined in billing.py (this file defines: parse_rates). This "
            "compiles but does not provide the named function — rename/adjust the definition so billing.py "
            "defines `parse_rate` exactly as named.");
}

TEST(EditIntent, WhatSatisfiesTheIntentOrLeavesNothingToReport) {
  struct Case {
    const char* name;
    const char* request;
    const char* path;
    const char* file;
    const char* added;  // nullptr: the whole file
  };
  const Case cases[] = {
      {"a def of the name", kParseRate, "billing.py", "def parse_rate(text):\n    return 1\n", nullptr},
      {"an arrow function after export const", "add a function called `parse_rate` to billing.js",
       "billing.js", "export const parse_rate = (text) => 1;\nfunction helper() {}\n", nullptr},
      {"a typed binding", "add a function called `parse_rate` to billing.ts", "billing.ts",
       "const parse_rate: Parser = (text) => 1;\nfunction helper() {}\n", nullptr},
      {"no definition added", kParseRate, "billing.py", "def other():\n    pass\n", "x = 1\n"},
      {"another file", kParseRate, "other.py", "def other():\n    pass\n", nullptr},
      {"a rename", "rename `parse_rate` in billing.py to `rate`", "billing.py", "def rate():\n    pass\n",
       nullptr},
      {"a field", "add a field called `rate` to the class in billing.py", "billing.py",
       "class Bill:\n    pass\n", nullptr},
      {"no action word", "update the function `parse_rate` in billing.py", "billing.py",
       "def other():\n    pass\n", nullptr},
      {"a one-letter name", "add a function called f to billing.py", "billing.py", "def other():\n    pass\n",
       nullptr},
      {"a test file of the same stem", "add a function called `parse_rate` to Utils.py", "lib/utils_test.py",
       "def other():\n    pass\n", nullptr},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_edit_intent(c.request, c.path, c.file, c.added ? c.added : c.file), std::nullopt)
        << c.name;
}

TEST(EditIntent, TheRequestIsReadIntoIntents) {
  using Intents = std::vector<EditIntent>;
  const testing::Row<const char*, Intents> cases[] = {
      {"add name() to a.py", Intents{{"name", "a.py", IntentKind::function}}},
      {"write a function in main.py that calls `requests` then define a function `fetch_all` in main.py",
       Intents{{"fetch_all", "main.py", IntentKind::function}}},
      {"create a class named Invoice in src/app/x_y.py. Add a class named Invoice in src/app/x_y.py",
       Intents{{"Invoice", "x_y.py", IntentKind::klass}}},
      {"add a function called `go` to .py", Intents{}},
      {"make a struct called Point in geo.rs; add a method named area( to geo.rs",
       Intents{{"Point", "geo.rs", IntentKind::klass}, {"area", "geo.rs", IntentKind::function}}},
  };
  testing::expect_rows(cases, [](const char* request) { return edit_intents(request); });
}

TEST(EditIntent, ACaseInsensitiveFileAndTheFirstFailingIntent) {
  const std::string file = "def helper():\n    pass\n";
  const auto upper =
      parse_edit_intent("add a function called `load` to Utils.py", "lib/utils.py", file, file);
  ASSERT_TRUE(upper);
  EXPECT_NE(upper->find("named `load` in Utils.py"), std::string::npos) << *upper;
  const auto first = parse_edit_intent(
      "add a function called `alpha` to m.py; add a function called `beta` to m.py", "m.py", file, file);
  ASSERT_TRUE(first);
  EXPECT_NE(first->find("`alpha`"), std::string::npos);
  EXPECT_EQ(first->find("`beta`"), std::string::npos);
}

TEST(EditIntent, DocstringsHideTheirLinesFromTheNote) {
  const std::string file =
      "\"\"\"Usage:\ndef shown_in_docs():\n\"\"\"\n\"\"\"One line.\"\"\"\ndef real_one():\n    pass\nclass "
      "Thing:\n    pass\n";
  const auto message = parse_edit_intent(kParseRate, "billing.py", file, file);
  ASSERT_TRUE(message);
  EXPECT_NE(message->find("(this file defines: real_one, Thing)"), std::string::npos) << *message;
  const std::string empty = "x = 1\n";
  const auto none = parse_edit_intent(kParseRate, "billing.py", empty, "def parse_rates():\n");
  ASSERT_TRUE(none);
  EXPECT_NE(none->find("(no top-level definition is present)"), std::string::npos) << *none;
}

TEST(EditIntent, CalledSymbolsAndIdentifiers) {
  EXPECT_TRUE(is_called_symbol("write a function that calls `requests`", "requests"));
  EXPECT_TRUE(is_called_symbol("using: fetch", "fetch"));
  EXPECT_FALSE(is_called_symbol("define `fetch_all`", "fetch_all"));
  EXPECT_FALSE(is_called_symbol("define it", "absent"));
  EXPECT_TRUE(is_intent_identifier("_x"));
  EXPECT_FALSE(is_intent_identifier("f"));
  EXPECT_FALSE(is_intent_identifier("9lives"));
  EXPECT_FALSE(is_intent_identifier("a-b"));
}

}  // namespace
}  // namespace sivo::operator_::code_checks
