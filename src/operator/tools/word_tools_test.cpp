// The shared word routines: tokenizing, word sets, names picked by a lower-case set, and the
// whole-number argument copy.
#include "operator/tools/word_tools.h"

#include <gtest/gtest.h>

namespace sivo::operator_ {
namespace {

using nlohmann::json;

TEST(WordTools, WordsAndNames) {
  EXPECT_EQ(word_set("a ok, ok-xyz b2"), (std::set<std::string>{"b2", "ok", "xyz"}));
  // A non-ASCII letter separates: "\xc3\xa9tude" keeps "tude".
  EXPECT_EQ(word_set("\xc3\xa9tude x"), (std::set<std::string>{"tude"}));
  EXPECT_TRUE(word_set("a - b").empty());
  EXPECT_EQ(word_set("Save SAVE save"), (std::set<std::string>{"SAVE", "Save", "save"}));
  EXPECT_EQ(names_in_set({"Submit", "cancel", "OK"}, {"submit", "ok"}), (std::vector<std::string>{"Submit", "OK"}));
}

TEST(WordTools, CopyIntegerArg) {
  struct Case {
    json args;
    bool copied;
  } const cases[] = {
      {{{"x", -3}}, true}, {{{"x", 10.5}}, false}, {{{"x", "7"}}, false}, {json::object(), false}, {json::array(), false},
  };
  for (const auto& c : cases) {
    json target = json::object();
    copy_integer_arg(target, c.args, "x");
    EXPECT_EQ(target.contains("x"), c.copied) << c.args.dump();
    if (c.copied) {
      EXPECT_EQ(target["x"], c.args["x"]);
    }
  }
}

}  // namespace
}  // namespace sivo::operator_
