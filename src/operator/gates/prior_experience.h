// What earlier runs taught, fed into the next run of a similar task: a few relevant, reliable
// lessons of the learning store chosen for the task (promoted exact matches first, then by a
// TF-IDF relevance weighed by the lesson's record), written into a "<prior_experience>" block of
// proven approaches and failure patterns, with the ids of the lessons used (the run's end credits
// them with its outcome) and the commands they recommend (the shell tool's hint).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "operator/run/learning_store.h"

namespace sivo::operator_::gates {

// A lesson's pattern names no throw-away folder ("/tmp/...") and reports no guard kill or loop.
bool learned_pattern_reusable(std::string_view pattern);

// At most `limit` lessons for the task, in choice order.
std::vector<SessionLearning> select_lessons_for_task(const std::vector<SessionLearning>& lessons,
                                                     std::string_view task, size_t limit, uint64_t now_secs);

struct PriorExperience {
  std::string block;             // empty when there are no lessons
  std::vector<std::string> ids;  // the non-empty ids of the lessons, in order
};
PriorExperience format_prior_experience_block(const std::vector<SessionLearning>& lessons);

// The lessons' success commands, trimmed, without repeats, at most 6.
std::vector<std::string> lesson_recipe_hints(const std::vector<SessionLearning>& lessons);

}  // namespace sivo::operator_::gates
