// The built-in skill catalogue: twenty skills that exist without any stored data (self-improvement,
// writing, voice, video, interface design, a pitch, context design, building apps and scripts,
// code review, research, documents, dashboards, system work, translation, image and video
// generation, web automation and arithmetic), each with its triggers and its pipeline's steps.
#pragma once

#include <string_view>
#include <vector>

#include "db/stores/shared_records.h"

namespace sivo::db {

// Appends one built-in skill: its own copies of the texts and lists, `name` equal to `id`, enabled
// and built in, never used yet (usage 0, success rate 1.0, no views or patches, no source).
void push_skill_catalogue_entry(std::vector<Skill>& entries, std::string_view id,
                                std::string_view display_name, std::string_view description,
                                std::string_view pipeline, const std::vector<std::string_view>& triggers,
                                const std::vector<std::string_view>& steps);

// A new list of the twenty built-in skills, in catalogue order; each call builds fresh records.
std::vector<Skill> builtin_skills();

}  // namespace sivo::db
