// The full execute prompt: the system prompt of a run that is neither a code task nor a small change
// of one file. Its prefix (the security contract, the run's guidance, the local policy, what
// parallel checks found, the prior experience), the route of the artifact it builds, the shared
// contract and engineering rules, the catalogue of the tools it is offered, the execute routine,
// its skills, and the blocks its request words choose: the self-improvement mode, the external-tool
// autonomy of a desktop task, the tool manifest, the design direction of a web or design request
// and a real mechanism's requirements.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sivo::operator_::execute {

// What the full prompt is built from; every text may be empty.
struct FullPromptFacts {
  std::string request;
  std::string security_contract;
  std::string extra_guidance;
  std::string local_policy;
  std::string parallel_findings;
  std::string personal_scaffold;  // the account's learned scaffold block for the request
  std::string prior_experience;  // the formatted lessons block
  // The run's route.
  bool makes_deliverable = false;
  bool creative_artifact = false;
  bool makes_game = false;
  bool whole_project_build = false;
  bool real_time_3d_game = false;  // the run-start read: a game that is real-time 3D
  bool desktop_task = false;
  bool code_task = false;
  bool forbids_bash = false;
  bool screen_look_only = false;
  bool aims_at_own_source = false;
  // The verified edit targets of a run on the app's own source (its integration source map).
  std::string own_source_map;
  uint32_t size_class = 2;
  bool python_runs = true;
  // The tools the phase offers the model: only their catalogue lines are shown.
  std::set<std::string> offered;
  std::string skills_block;                    // format_skills_block's text
  std::vector<std::string> recently_learned;   // the names the skill review kept
  std::optional<std::string> design_document;  // the product's design system text, when readable
};

// The route block: a deliverable is built directly without researching the app's source; a
// creative artifact gets the playable-game or the creative-artifact route, a simple 3D game its
// pinned Three.js loading.
std::string route_block(const FullPromptFacts& f);
// The Three.js loading block applies: no module wording, a game that is no whole-project build,
// and a real-time 3D game, or the words three.js, voxel or minecraft.
bool threejs_block_applies(const FullPromptFacts& f);

// The design direction's five values, from the first row whose words the request holds.
struct DesignDirection {
  std::string_view category, palette, typography, layout, assets;
};
DesignDirection design_direction(std::string_view request);
// The design blocks of a web or design request that is neither a desktop nor a code task, with the
// mechanism block where the request describes a real motor-driven mechanism; empty otherwise.
std::string design_blocks(const FullPromptFacts& f);
bool request_describes_mechanism(std::string_view request);

// The self-improvement mode, the run's verified edit targets and the domain bullets its words choose.
std::string self_improvement_block(std::string_view request, std::string_view source_map);

// A catalogue text cut to the tools offered: a tool's line and its advice lines stay only when the
// tool is offered, a group heading only when a tool of its group stays.
std::string offered_catalogue(std::string_view catalogue, const std::set<std::string>& offered);

// The description of a skill file's front matter: its "description:" line, unquoted, cut to 77
// characters and "..." past 80; empty without front matter or such a line.
std::string skill_description(std::string_view text);
// The skills block: the maintenance rules, then the skills found in each labelled source's folders
// (a folder holding SKILL.md, or another .md file), each name once, under its first source.
std::string format_skills_block(
    const std::vector<std::pair<std::string, std::vector<std::filesystem::path>>>& sources);

// The whole system prompt.
std::string full_execute_prompt(const FullPromptFacts& f);

}  // namespace sivo::operator_::execute
