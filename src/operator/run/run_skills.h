// What a run knows of skills: the outside skills a self-improvement request can name by their
// words (each extends a built-in skill), the question such a request needs when it names none or
// several, whether a finished run counts against the skill its request matched, and the skill file
// a small clean run leaves to learn from.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "skills/skill_package.h"

namespace sivo::operator_ {

// An outside skill a request can name: the new skill's id, its title, the built-in skill it
// extends, a line saying what it is for, and the request's first web address, if any.
struct SkillImportCandidate {
  std::string id;
  std::string name;
  std::string base_skill;
  std::string description;
  std::vector<std::string> examples;
  std::vector<std::string> triggers;
  std::vector<std::string> steps;
  std::vector<std::string> guidelines;
  std::optional<std::string> source_url;
};

// The candidates whose words the ASCII-lower-cased task contains, in the list's fixed order (a
// request can name several, "a video studio with ElevenLabs voices" the video studio and the
// voice studio); each carries the task's first web address.
std::vector<SkillImportCandidate> known_skill_imports(std::string_view task);

// The question a self-improvement import request needs before any edit, or none: the task aims
// at the node's own source, asks to integrate, import, install, add or learn, and speaks of a
// skill, and neither a web address nor exactly one known candidate says which.
std::optional<std::string> skill_import_question(std::string_view task, bool aims_at_own_source);

// Which outside skill an import request means: one known candidate (of several, the first whose id,
// as written or with "-" for "_", is in the request's first web address; several and no address
// say nothing), else the slug of that address, else the word before the request's first "skill".
// The known candidate keeps its own title, description and base skill as the package's pipeline.
std::optional<skills::SkillImportSpec> infer_skill_import(std::string_view task);

// A finished run says something about the skill its request matched when it is "done", or an
// "error" that the model backend did not cause.
bool run_counts_for_skill(std::string_view final_status, bool backend_failed);

// The folder of the skills the node learns from its own runs: SIVO_LEARNED_SKILLS_DIR when set and
// not blank, else `.sivo/learned-skills` in the home; nothing without either.
std::optional<std::filesystem::path> learned_skills_dir(const Env& env);

// A run leaves a learned skill when it changed files, met no issue and took two iterations or more.
bool learned_skill_due(const std::vector<std::string>& files_changed, const std::vector<std::string>& issues,
                       uint32_t iterations);

// The learned skill's name: the task lower-cased, every character but an ASCII letter or digit
// made a blank, its first five words joined by "_", cut to 64 characters; "skill" when empty.
std::string learned_skill_name(std::string_view task);

// The learned skill's file: a front matter (the task's first line cut to 200 characters, the Unix
// second it was learned, the count of changed files, the iterations), the approach (the first
// 1,000 characters of the run's summary) and one line per changed file.
std::string learned_skill_text(std::string_view task, std::string_view summary,
                               const std::vector<std::string>& files_changed, uint32_t iterations,
                               int64_t learned_at);

}  // namespace sivo::operator_
