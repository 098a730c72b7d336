#include "skills/skill_package.h"

#include <algorithm>

#include "core/code_literal.h"
#include "core/text.h"

namespace sivo::skills {
namespace {

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// A value of the front matter as one double-quoted line (YAML reads the literal's escapes).
std::string front_matter_value(std::string_view value) {
  std::string line(value);
  std::replace_if(line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return text::code_string_literal(line);
}

std::string numbered(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "\n" : "") + std::to_string(i + 1) + ". " + items[i];
  return out;
}

constexpr std::string_view kWorkflow =
    "\n\n## Implementation Workflow\n\n"
    "1. **Intent**: restate what the user wants and decide whether this is a one-off task, a reusable Sivo "
    "skill, or a deeper native feature.\n"
    "2. **Source Mapping**: map the upstream/source skill into Sivo' local-first architecture, existing "
    "tools, "
    "settings, dashboard surfaces, and safety boundaries.\n"
    "3. **Build**: use the smallest clean implementation that belongs in Sivo. Prefer existing modules, "
    "routes, "
    "skills, and UI conventions.\n"
    "4. **Controls**: if the feature needs user-facing configuration, expose it through the existing "
    "Skills/dashboard/settings surfaces rather than hidden constants.\n"
    "5. **Proof**: run targeted tests and Playwright/user proof before saying done. If blocked, ask one "
    "specific question or state the exact missing dependency.\n\n"
    "## Final Response\n\n"
    "Report what changed, what was verified, where the user controls it, and any remaining limit. Do not "
    "claim the source skill is fully integrated unless files changed and tests passed.\n";

// The smoke test shared by both packages: the file it reads, what it requires, the words it
// prints and the prefix of its failure message.
std::string smoke_script(std::string_view slug, const std::vector<std::string>& required,
                         std::string_view failure_prefix) {
  std::string out = "#!/usr/bin/env python3\nfrom pathlib import Path\n\n";
  out += "ROOT = Path(__file__).resolve().parents[1]\n";
  out += "SKILL = ROOT / \"skills\" / " + text::code_string_literal(slug) + " / \"SKILL.md\"\n\n";
  out += "text = SKILL.read_text(encoding=\"utf-8\")\nrequired = [\n";
  for (const auto& item : required) out += "    " + text::code_string_literal(item) + ",\n";
  out += "]\n\nmissing = [item for item in required if item not in text]\nif missing:\n";
  // The prefix is a literal of its own, so no brace of it is read as a placeholder.
  out += "    raise SystemExit(" + text::code_string_literal(failure_prefix) + " + f\"{missing}\")\n\n";
  out += "print(" + text::code_string_literal(std::string(slug) + " skill adapter smoke passed") + ")\n";
  return out;
}

}  // namespace

std::string skill_slug(std::string_view text) {
  std::string out;
  bool gap = false;
  for (char raw : text) {
    const char c = (raw >= 'A' && raw <= 'Z') ? static_cast<char>(raw - 'A' + 'a') : raw;
    if (is_lower_alnum(c)) {
      if (gap && !out.empty()) out += '_';
      out += c;
      gap = false;
    } else {
      gap = true;
    }
  }
  return out;
}

std::string skill_title(std::string_view slug) {
  std::string out;
  size_t at = 0;
  while (at <= slug.size()) {
    const size_t end = std::min(slug.find('_', at), slug.size());
    std::string word(slug.substr(at, end - at));
    if (!word.empty()) {
      if (word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 'a' + 'A');
      out += (out.empty() ? "" : " ") + word;
    }
    at = end + 1;
  }
  return out;
}

SkillImportSpec spec_for_slug(std::string_view slug, std::optional<std::string> source_url) {
  SkillImportSpec spec;
  spec.slug = std::string(slug);
  spec.title = skill_title(slug);
  spec.description =
      "Sivo-native adaptation of the external " + spec.title + " skill/source for reusable agent work";
  spec.examples = {"use the " + spec.title + " skill", "apply " + spec.title + " to this task"};
  std::string spaced = spec.slug;
  std::replace(spaced.begin(), spaced.end(), '_', ' ');
  spec.triggers = {spaced, text::ascii_lower(spec.title)};
  spec.steps = {"source_review", "capability_mapping", "implementation", "targeted_test", "user_proof"};
  spec.sections = {"Sivo-native Contract", "Implementation Workflow", "Proof"};
  spec.source_url = std::move(source_url);
  return spec;
}

std::optional<std::string> slug_from_address(std::string_view url) {
  const std::string lower = text::ascii_lower(url);
  if (!lower.starts_with("http://") && !lower.starts_with("https://")) return std::nullopt;
  url = url.substr(0, url.find_first_of("?#"));
  std::vector<std::string_view> segments;
  size_t at = 0;
  while (at <= url.size()) {
    const size_t end = std::min(url.find('/', at), url.size());
    if (end > at) segments.push_back(url.substr(at, end - at));
    at = end + 1;
  }
  if (segments.empty()) return std::nullopt;
  std::string_view last = segments.back();
  if (text::ascii_lower(last) == "skill.md" && segments.size() >= 2) last = segments[segments.size() - 2];
  std::string slug = skill_slug(last);
  for (std::string_view refused :
       {"skill", "skills", "main", "blob", "raw", "claude_code", "githubusercontent"})
    if (slug == refused) return std::nullopt;
  if (slug.empty()) return std::nullopt;
  return slug;
}

std::optional<std::string> slug_before_skill_word(std::string_view request) {
  const std::string lower = text::ascii_lower(request);
  const size_t at = lower.find("skill");
  if (at == std::string::npos) return std::nullopt;
  const std::string_view before = text::trim(std::string_view(lower).substr(0, at));
  const size_t blank = before.find_last_of(" \t\r\n");
  const std::string slug = skill_slug(blank == std::string_view::npos ? before : before.substr(blank + 1));
  if (slug.size() < 3) return std::nullopt;
  return slug;
}

std::string source_material_from(std::string_view body) {
  std::string out;
  size_t kept = 0;
  for (std::string_view line : text::split_lines(body)) {
    if (kept == 120) break;
    const std::string lower = text::ascii_lower(line);
    bool secret = false;
    for (std::string_view mark : {"api_key", "password", "secret", "token=", "bearer "})
      secret = secret || lower.find(mark) != std::string::npos;
    if (secret) continue;
    out += (kept ? "\n" : "") + std::string(line);
    ++kept;
  }
  return text::utf8_safe_cut_bytes(out, 5000);
}

std::string skill_package_text(const SkillImportSpec& spec, std::string_view source_notes) {
  std::string out = "---\nname: " + spec.slug + "\npipeline: " + spec.pipeline + "\ndescription: " +
                    front_matter_value(spec.description) + "\nexamples:\n";
  for (const auto& example : spec.examples) out += "  - " + example + "\n";
  out += "source: " + front_matter_value(spec.source_url.value_or("user-provided skill/source")) + "\n";
  out += "---\n\n# " + spec.title + "\n\n";
  out += "Use this skill when the user asks Sivo for the capability described by `" + spec.slug +
         "` or asks to apply the imported source skill in future work.\n\n## Sivo-Native Contract\n\n";
  out += numbered(spec.sections);
  out += kWorkflow;
  if (!text::trim(source_notes).empty())
    out += "\n## Source Notes\n\n" + text::utf8_prefix_chars(text::collapse_white_space(source_notes), 1200) +
           "\n";
  return out;
}

std::vector<std::string> smoke_required_items(const SkillImportSpec& spec) {
  std::vector<std::string> items = spec.sections;
  for (const char* item : {"name:", "pipeline:", "Sivo-Native Contract", "Implementation Workflow"})
    items.emplace_back(item);
  return items;
}

std::string skill_smoke_test_text(std::string_view slug, const std::vector<std::string>& required) {
  return smoke_script(slug, required, std::string(slug) + "; skill missing required contract text: ");
}

db::Skill imported_skill_record(const SkillImportSpec& spec) {
  db::Skill skill;
  skill.id = spec.slug;
  skill.name = spec.slug;
  skill.display_name = spec.title;
  skill.description = spec.description;
  skill.triggers = spec.triggers;
  skill.pipeline = "self_improve";
  skill.steps = spec.steps;
  skill.source_url = spec.source_url;
  skill.source_type = "native_self_improvement";
  skill.import_status = "active";
  skill.trust_level = "trusted_local";
  return skill;
}

std::string frontend_design_skill_text(std::string_view source_address) {
  return "---\nname: frontend_design\npipeline: ui_ux_pro\n"
         "description: Sivo-native adaptation of Anthropic's frontend-design skill for distinctive, "
         "production-grade UI work.\n"
         "examples:\n"
         "  - use the frontend-design skill\n"
         "  - make this UI feel designed, not generic\n"
         "  - build a polished product interface\n"
         "  - redesign this page with a strong aesthetic direction\n"
         "source: " +
         front_matter_value(source_address) +
         "\n---\n\n# Frontend Design\n\n"
         "Use this skill when the user asks Sivo to design, redesign, polish or build a visual interface "
         "where "
         "taste matters as much as correctness.\n\n"
         "## Sivo-Native Contract\n\n"
         "1. Pick a concrete aesthetic direction before writing code, and name it in one line.\n"
         "2. Avoid generic AI defaults: no stock gradients, centred hero boilerplate or filler copy.\n"
         "3. Match the domain: calm and dense for tools, immediate for marketing pages, expressive for "
         "games.\n"
         "4. Prefer real or generated bitmap assets, using Sivo's local image pipeline, over placeholder "
         "art.\n"
         "5. Use Sivo's local component-pattern search and adapt what it finds to the project's stack.\n"
         "6. Build every state: empty, loading, error, hover, focus, and phone, tablet and desktop widths.\n"
         "7. Keep controls familiar: a person should know how to use the page without instructions.\n"
         "8. Verify in browser with Playwright screenshots at desktop and mobile sizes before calling it "
         "done.\n\n"
         "## Implementation Workflow\n\n"
         "1. **Taste direction**: pick the direction and the references it borrows from.\n"
         "2. **Tokens**: fix colour, type, spacing and radius tokens first.\n"
         "3. **Composition**: lay out the page's hierarchy and rhythm.\n"
         "4. **Assets**: make or find the images the direction needs.\n"
         "5. **Build**: write the interface in the project's own stack.\n"
         "6. **Proof**: run the targeted tests and take desktop and mobile screenshots.\n\n"
         "## Final Response\n\n"
         "Report what changed, what was visually verified, where the user opens it, and any known limitation "
         "or "
         "next improvement.\n";
}

std::string frontend_design_smoke_test_text() {
  return smoke_script(kFrontendDesignSlug,
                      {"name: frontend_design", "pipeline: ui_ux_pro", "Pick a concrete aesthetic direction",
                       "Avoid generic AI defaults", "Verify in browser with Playwright screenshots"},
                      "frontend_design skill missing required contract text: ");
}

}  // namespace sivo::skills
