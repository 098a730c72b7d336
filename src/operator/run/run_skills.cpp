#include "operator/run/run_skills.h"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "core/env_table.h"
#include "core/text.h"
#include "operator/text/request/phrases.h"
#include "skills/skill_files.h"

namespace sivo::operator_ {
namespace {

struct KnownImport {
  std::string_view id;
  std::string_view name;
  std::string_view base_skill;
  std::string_view description;
  // Up to four phrases that name it; the rest are empty.
  std::array<std::string_view, 4> words;
  // What the skill written for it carries: example requests, trigger phrases, its stages and the
  // rules the finished skill keeps (empty entries are left out).
  std::array<std::string_view, 4> examples;
  std::array<std::string_view, 5> triggers;
  std::array<std::string_view, 6> steps;
  std::array<std::string_view, 4> guidelines;
};

// The order is the order candidates are offered in.
constexpr KnownImport kKnownImports[] = {
    {"frontend_design",
     "Frontend Design",
     "ui_ux_pro",
     "Sivo-native adaptation of Anthropic's frontend-design skill for distinctive, production-grade UI work",
     {"frontend-design", "frontend design", "official claude code frontend", "front end design"},
     {"use the frontend-design skill", "make this UI feel designed, not generic",
      "build a polished product interface", "redesign this page with a strong aesthetic direction"},
     {"frontend design", "design power", "make it look better", "polish the ui", "apple-level"},
     {"taste_direction", "design_tokens", "component_patterns", "responsive_build", "playwright_visual_review"},
     {"Pick a concrete aesthetic direction", "Avoid generic AI defaults",
      "Verify in browser with Playwright screenshots"}},
    {"stop_slop",
     "Stop Slop",
     "content_humanizer",
     "Sivo-native writing polish skill for plain, specific, human-feeling output without generic AI filler",
     {"stop slop", "humanizer", "humanize", "less ai"},
     {"stop slop in this answer", "humanize this draft", "make this sound natural and specific"},
     {"stop slop", "humanize", "less ai", "natural writing"},
     {"intent_check", "fact_preservation", "rewrite", "plain_language_review"},
     {"preserve facts", "remove generic AI filler", "natural rhythm"}},
    {"context_engineering",
     "Context Engineering",
     "context_engineering",
     "Sivo-native skill for prompts, memory, retrieval, compression, and long-horizon agent context design",
     {"context engineering", "context engenering", "prompt pipeline"},
     {"use context engineering on this agent", "improve this memory and prompt pipeline"},
     {"context engineering", "long context", "memory architecture"},
     {"goal_contract", "memory_plan", "retrieval_plan", "compression_plan", "evals"},
     {"goal contract", "retrieval plan", "compression"}},
    {"remotion_video_studio",
     "Remotion Video Studio",
     "video_studio",
     "Sivo-native video composition skill for prompt-to-video planning, timeline structure, assets, "
     "rendering, and export proof",
     {"remotion", "video studio", "production ready video"},
     {"make a production-ready explainer video", "turn this prompt into a Remotion-style video"},
     {"remotion", "video studio", "production ready video"},
     {"script", "storyboard", "asset_plan", "composition", "render_or_export", "visual_review"},
     {"storyboard", "composition", "render", "visual review"}},
    {"voice_studio",
     "Voice Studio",
     "voice_studio",
     "Sivo-native voice workflow skill for low-latency speech, provider/local routing, consent, and "
     "call-mode polish",
     {"elevenlabs", "eleven labs", "voice studio", "voice clone"},
     {"add ElevenLabs-style voice studio", "make call mode sound more natural"},
     {"voice studio", "elevenlabs", "text to speech", "call mode voice"},
     {"voice_requirements", "provider_or_local_runtime", "consent_and_safety", "latency_test", "voice_ux_review"},
     {"consent", "latency", "fallback local TTS"}},
};

// Whether the text holds one of the words (an empty one names nothing).
template <typename Words>
bool holds_any(std::string_view text, const Words& words) {
  return std::ranges::any_of(
      words, [&](std::string_view w) { return !w.empty() && text.find(w) != std::string_view::npos; });
}

// The entries of a row's list that are not empty.
template <size_t N>
std::vector<std::string> present(const std::array<std::string_view, N>& list) {
  std::vector<std::string> out;
  for (std::string_view item : list)
    if (!item.empty()) out.emplace_back(item);
  return out;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return holds_any(text, words);
}

}  // namespace

std::vector<SkillImportCandidate> known_skill_imports(std::string_view task) {
  const std::string lower = text::ascii_lower(task);
  const std::optional<std::string> url = extract_first_url(task);
  std::vector<SkillImportCandidate> out;
  for (const auto& known : kKnownImports)
    if (holds_any(lower, known.words))
      out.push_back({.id = std::string(known.id),
                     .name = std::string(known.name),
                     .base_skill = std::string(known.base_skill),
                     .description = std::string(known.description),
                     .examples = present(known.examples),
                     .triggers = present(known.triggers),
                     .steps = present(known.steps),
                     .guidelines = present(known.guidelines),
                     .source_url = url});
  return out;
}

std::optional<std::string> skill_import_question(std::string_view task, bool aims_at_own_source) {
  if (task.find("SELF-FIX EXECUTION MODE") != std::string_view::npos || !aims_at_own_source)
    return std::nullopt;
  const std::string lower = text::ascii_lower(task);
  if (!contains_any(lower, {"integrate", "import", "install", "add ", "learn "}) ||
      !contains_any(lower, {"skill", "claude code", "source to inspect"}))
    return std::nullopt;
  // A named source (a repository or skill address), or one known skill, needs no question.
  if (extract_first_url(task)) return std::nullopt;
  const std::vector<SkillImportCandidate> candidates = known_skill_imports(task);
  if (candidates.size() == 1) return std::nullopt;
  if (candidates.empty())
    return "Which skill should I integrate into Sivo? Send the skill name plus the repo or `SKILL.md` URL, "
           "and I’ll import it as a Sivo-native skill package with tests.";
  std::string listed;
  for (const auto& c : candidates) listed += (listed.empty() ? "" : ", ") + c.name + " (`" + c.id + "`)";
  return "I found multiple matching skill directions: " + listed +
         ". Which one should I integrate? Send the skill name or the exact `SKILL.md`/repo URL and I’ll "
         "continue.";
}

std::optional<skills::SkillImportSpec> infer_skill_import(std::string_view task) {
  const std::optional<std::string> url = extract_first_url(task);
  std::vector<SkillImportCandidate> known = known_skill_imports(task);
  if (known.size() > 1 && url) {
    const std::string address = text::ascii_lower(*url);
    auto named = [&address](const SkillImportCandidate& c) {
      std::string dashed = c.id;
      std::replace(dashed.begin(), dashed.end(), '_', '-');
      return address.find(c.id) != std::string::npos || address.find(dashed) != std::string::npos;
    };
    std::stable_partition(known.begin(), known.end(), named);
    known.resize(1);
  }
  if (known.size() == 1) {
    skills::SkillImportSpec spec = skills::spec_for_slug(known[0].id, known[0].source_url);
    spec.title = known[0].name;
    spec.pipeline = known[0].base_skill;
    spec.description = known[0].description;
    spec.examples = std::move(known[0].examples);
    spec.triggers = std::move(known[0].triggers);
    spec.steps = std::move(known[0].steps);
    spec.sections = std::move(known[0].guidelines);
    return spec;
  }
  std::optional<std::string> slug = url ? skills::slug_from_address(*url) : std::nullopt;
  if (!slug) slug = skills::slug_before_skill_word(task);
  if (!slug) return std::nullopt;
  return skills::spec_for_slug(*slug, url);
}

bool run_counts_for_skill(std::string_view final_status, bool backend_failed) {
  return final_status == "done" || (final_status == "error" && !backend_failed);
}

std::optional<std::filesystem::path> learned_skills_dir(const Env& env) {
  return skills::learned_skills_dir(env);
}

bool learned_skill_due(const std::vector<std::string>& files_changed, const std::vector<std::string>& issues,
                       uint32_t iterations) {
  return !files_changed.empty() && issues.empty() && iterations >= 2;
}

std::string learned_skill_name(std::string_view task) {
  std::string plain = text::ascii_lower(task);
  for (char& c : plain)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) c = ' ';
  std::string name;
  size_t words = 0;
  size_t i = 0;
  while (i < plain.size() && words < 5) {
    while (i < plain.size() && plain[i] == ' ') ++i;
    const size_t start = i;
    while (i < plain.size() && plain[i] != ' ') ++i;
    if (i == start) break;
    name += (words ? "_" : "") + plain.substr(start, i - start);
    ++words;
  }
  if (name.size() > 64) name.resize(64);
  return name.empty() ? std::string("skill") : name;
}

std::string learned_skill_text(std::string_view task, std::string_view summary,
                               const std::vector<std::string>& files_changed, uint32_t iterations,
                               int64_t learned_at) {
  const std::string_view first_line = task.substr(0, task.find('\n'));
  std::string files;
  for (const auto& f : files_changed) files += (files.empty() ? "- " : "\n- ") + f;
  return "---\ntask: " + text::utf8_prefix_chars(first_line, 200) +
         "\nlearned: " + std::to_string(learned_at) +
         "\nfiles_changed: " + std::to_string(files_changed.size()) +
         "\niterations: " + std::to_string(iterations) + "\n---\n\n## Approach\n" +
         text::utf8_prefix_chars(summary, 1000) + "\n\n## Files Modified\n" + files + "\n";
}

}  // namespace sivo::operator_
