#include "db/stores/skill_catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/text.h"

namespace sivo::db {
namespace {

std::vector<std::string> ids_with_trigger(const std::vector<Skill>& skills, const std::string& trigger) {
  std::vector<std::string> ids;
  for (const auto& s : skills)
    if (std::ranges::find(s.triggers, trigger) != s.triggers.end()) ids.push_back(s.id);
  return ids;
}

TEST(SkillCatalogue, TwentyBuiltInSkillsInCatalogueOrder) {
  const std::vector<Skill> skills = builtin_skills();
  ASSERT_EQ(skills.size(), 20u);
  EXPECT_EQ(skills.front().id, "self_improver");
  EXPECT_EQ(skills[7].id, "app_builder");
  EXPECT_EQ(skills[7].pipeline, "code_project");
  EXPECT_EQ(skills.back().id, "math_helper");
  EXPECT_EQ(skills.back().steps, std::vector<std::string>{"operator"});
  for (const auto& s : skills) {
    EXPECT_EQ(s.name, s.id);
    EXPECT_TRUE(s.enabled && s.builtin) << s.id;
    EXPECT_EQ(s.usage_count, 0u);
    EXPECT_EQ(s.success_rate, 1.0F);
    EXPECT_FALSE(s.source_url || s.source_type || s.import_status || s.trust_level) << s.id;
    EXPECT_TRUE(s.lifecycle_state.empty());
    EXPECT_FALSE(s.triggers.empty() || s.steps.empty()) << s.id;
    for (const auto& t : s.triggers) EXPECT_EQ(t, text::ascii_lower(t)) << s.id << " trigger " << t;
  }
  // A trigger two skills share belongs to each.
  EXPECT_EQ(ids_with_trigger(skills, "server status"),
            (std::vector<std::string>{"operator", "system_admin"}));
  EXPECT_EQ(ids_with_trigger(skills, "video studio"), std::vector<std::string>{"video_studio"});
  EXPECT_EQ(ids_with_trigger(skills, "voice studio"), std::vector<std::string>{"voice_studio"});
  // Shown as every skill is shown: built in, active.
  const nlohmann::json shown = skill_to_json(skills[13]);
  EXPECT_EQ(shown["builtin"], true);
  EXPECT_EQ(shown["lifecycle_state"], "active");
  EXPECT_EQ(shown["display_name"], "Operator");
}

TEST(SkillCatalogue, EachCallBuildsFreshRecords) {
  std::vector<Skill> first = builtin_skills();
  const std::vector<Skill> second = builtin_skills();
  ASSERT_EQ(first.size(), second.size());
  for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(skill_to_json(first[i]), skill_to_json(second[i]));
  first[0].triggers.clear();
  first[0].display_name = "changed";
  EXPECT_EQ(builtin_skills()[0].display_name, "Self Improver");
  EXPECT_FALSE(builtin_skills()[0].triggers.empty());
}

}  // namespace
}  // namespace sivo::db
