// The lessons chosen for a task and the block they make: relevance and the lesson's record decide,
// promoted exact matches come first, and the block lists proven approaches before failure patterns.
#include "operator/gates/prior_experience.h"

#include <gtest/gtest.h>

namespace sivo::operator_::gates {
namespace {

constexpr uint64_t kNow = 1'800'000'000;

SessionLearning lesson(std::string id, std::string task, std::string pattern,
                       std::string outcome = "success") {
  SessionLearning l;
  l.id = std::move(id);
  l.task_description = std::move(task);
  l.learned_pattern = std::move(pattern);
  l.outcome = std::move(outcome);
  l.timestamp = std::to_string(kNow - 60);
  return l;
}

std::vector<std::string> ids_of(const std::vector<SessionLearning>& lessons) {
  std::vector<std::string> out;
  for (const auto& l : lessons) out.push_back(l.id);
  return out;
}

constexpr const char* kTask = "build a click counter page with a reset button";

TEST(PriorExperience, ASimilarLessonWithAGoodRecordIsChosen) {
  struct Case {
    const char* name;
    SessionLearning candidate;
    bool chosen;
  };
  auto with = [](SessionLearning l, auto change) {
    change(l);
    return l;
  };
  const SessionLearning similar =
      lesson("s1", "build a click counter page", "write the counter page in one file, then check the button");
  const std::vector<Case> cases = {
      {"a fresh success", similar, true},
      {"an unrelated task", lesson("u1", "translate a poem into french", "keep the rhyme scheme"), false},
      {"a success with a guard kill", with(similar, [](auto& l) { l.guard_kills = 1; }), false},
      {"as many wins as losses", with(similar, [](auto& l) { l.wins = 3, l.losses = 3; }), false},
      {"more wins than losses", with(similar, [](auto& l) { l.wins = 3, l.losses = 1; }), true},
      {"retired", with(similar, [](auto& l) { l.status = "retired"; }), false},
      {"a pattern naming a throw-away folder",
       with(similar, [](auto& l) { l.learned_pattern = "write /tmp/work/counter.html then check it"; }),
       false},
      {"a pattern reporting a loop",
       with(similar, [](auto& l) { l.learned_pattern = "loop detected while building the counter page"; }),
       false},
      {"a failure with no record", with(similar, [](auto& l) { l.outcome = "failure"; }), false},
      {"promoted despite its losses",
       with(similar, [](auto& l) { l.wins = 0, l.losses = 5, l.status = "promoted"; }), true},
  };
  for (const auto& c : cases) {
    // A second, unrelated lesson keeps the terms' rarity meaningful.
    const std::vector<SessionLearning> store = {c.candidate,
                                                lesson("o1", "plan a garden", "sketch the beds")};
    const auto chosen = select_lessons_for_task(store, kTask, 5, kNow);
    EXPECT_EQ(!chosen.empty() && chosen[0].id == c.candidate.id, c.chosen) << c.name;
  }
}

TEST(PriorExperience, PromotedExactMatchesComeFirstAndTheLimitHolds) {
  SessionLearning promoted =
      lesson("p1", "  Build a  CLICK counter page with a reset button ", "reuse the counter layout");
  promoted.status = "promoted";
  std::vector<SessionLearning> store;
  for (int i = 0; i < 4; ++i)
    store.push_back(lesson("s" + std::to_string(i), "build a click counter page number " + std::to_string(i),
                           "write the counter page and check the reset button"));
  store.push_back(promoted);
  const auto chosen = select_lessons_for_task(store, kTask, 3, kNow);
  ASSERT_EQ(chosen.size(), 3u);
  EXPECT_EQ(chosen[0].id, "p1");

  // A task of stop words and short words only: nothing but a promoted exact match.
  SessionLearning tiny = lesson("t1", "do it on the go", "fine");
  tiny.status = "promoted";
  store.push_back(tiny);
  EXPECT_EQ(ids_of(select_lessons_for_task(store, "do it on the go", 5, kNow)),
            std::vector<std::string>{"t1"});
  EXPECT_TRUE(select_lessons_for_task(store, "it is a go", 5, kNow).empty());
}

TEST(PriorExperience, TheBlockListsProvenApproachesThenFailurePatterns) {
  EXPECT_EQ(format_prior_experience_block({}).block, "");
  SessionLearning proven = lesson("a1", "t", "write the whole page at once");
  proven.success_commands = {"npm test", "node --check app.js"};
  SessionLearning failed = lesson("", "t", "editing before reading broke the page", "failure");
  const PriorExperience both = format_prior_experience_block({failed, proven});
  EXPECT_EQ(both.block,
            "\n\n<prior_experience>\nPROVEN APPROACHES - replicate:\n1. write the whole page at once\n"
            "   In a previous attempt at this task class these commands completed green (THIS workspace may "
            "differ - "
            "check its docs/README for the equivalent): `npm test`, `node --check app.js`\n\n"
            "FAILURE PATTERNS - avoid:\n1. editing before reading broke the page\n</prior_experience>\n");
  EXPECT_EQ(both.ids, std::vector<std::string>{"a1"}) << "only non-empty ids";
}

TEST(PriorExperience, RecipeHintsAreDistinctAndAtMostSix) {
  SessionLearning a = lesson("a", "t", "p"), b = lesson("b", "t", "p");
  a.success_commands = {"one", " two ", "three", "four"};
  b.success_commands = {"two", "", "five", "six", "seven", "eight"};
  EXPECT_EQ(lesson_recipe_hints({a, b}),
            (std::vector<std::string>{"one", "two", "three", "four", "five", "six"}));
}

}  // namespace
}  // namespace sivo::operator_::gates
