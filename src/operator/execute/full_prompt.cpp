#include "operator/execute/full_prompt.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <sstream>

#include "core/text.h"
#include "operator/execute/tool_catalogue.h"
#include "operator/pipeline_steps/prompt_blocks.h"
#include "sivo_operator_execute_embedded.h"

namespace sivo::operator_::execute {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSeparator = "\n\n---\n\n";

bool has_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::ranges::any_of(words,
                             [text](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

void replace_all(std::string& text, std::string_view marker, std::string_view value) {
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size()))
    text.replace(at, marker.size(), value);
}

constexpr std::string_view kDeliverableRoute =
    "STANDALONE_ARTIFACT_BUILD_HARD_ROUTE\nBuild the requested deliverable directly. Do NOT read or research "
    "the Sivora codebase — it is unrelated to what you're building. Author the artifact (code and/or studio "
    "assets) and verify it. Never start with understand_codebase/read_file/search_content over Sivora "
    "source.\n\n---\n\n";

constexpr std::string_view kGameRoute =
    "CREATIVE_ARTIFACT_BUILD_HARD_ROUTE\nPLAYABLE_GAME_BUILD_ROUTE\nThis is a creative playable game build. "
    "Do "
    "NOT read or research the Sivora codebase.\n- Author the playable game in code with write_file: a "
    "runnable "
    "HTML/JS/WebGL game with controls, mechanics, collision or physics, world generation, a UI or HUD and "
    "verification hooks.\n- Generate block textures and sprites as PNG artifacts with "
    "drive_studio_app(app=\"image-studio\", ...) and reference their saved paths.\n- Use Vudir Odi only for "
    "optional meshes or a static scene reference, never as the final game; a GLTF scene alone never "
    "satisfies a playable game.\n- Browser or play-test wording needs no desktop automation: build it, open "
    "it in the browser and play-test it.\n\n---\n\n";

constexpr std::string_view kCreativeRoute =
    "CREATIVE_ARTIFACT_BUILD_HARD_ROUTE\nThis is a creative artifact build. Do NOT read or research the "
    "Sivora codebase.\n- Make open_studio_app/drive_studio_app the first action only when the deliverable is "
    "a standalone asset: world-lab for 3D, voxel or scene worlds, 3d-studio for standalone models, "
    "image-studio for textures, sprites, icons and images, video-studio for video.\n- A website, site, page, "
    "web app, index.html or HTML build is authored with write_file/edit_file; studios are only optional "
    "asset sources.\n- Hand-write code for a standalone asset only when no studio fits.\n- Never start with "
    "understand_codebase/read_file/search_content over Sivora source.\n\n---\n\n";

constexpr std::string_view kThreejsBlock =
    "\n## Simple 3D Game Three.js Loading\n- For a simple single-file 3D/voxel game, load Three.js as the "
    "pinned UMD GLOBAL build: <script "
    "src=\"https://cdn.jsdelivr.net/npm/three@0.149.0/build/three.min.js\"></script>, then `const THREE = "
    "window.THREE`.\n- Do NOT use ES module imports, an importmap, or `three/addons` for simple single-file "
    "games; they break in one file and block `node --check` syntax localization.\n- If "
    "PointerLockControls/OrbitControls are needed, inline a minimal version or implement pointer lock "
    "directly with the Pointer Lock API.\n- Pin `three@0.149.0`; the UMD build was removed after r160.\n- "
    "Get "
    "a flat shaded plane rendering FIRST, then add blocks, controls, and hooks. Expose "
    "`window.__sivoState`/`window.__sivoActions` only after the canvas renders.";

constexpr std::string_view kNoBash =
    "USER TOOL CONSTRAINT: The user explicitly forbids Bash/shell use for this task. Do not call the bash "
    "tool. Use non-shell tools only; if the task is impossible without shell access, report that "
    "blocker.\n\n";
constexpr std::string_view kOneCapture =
    "USER TOOL CONSTRAINT: The user requested exactly one computer_capture. Do not add computer_window, "
    "bash, "
    "keyboard, mouse, install, download, or extra capture calls unless the user changes the instruction.\n\n";
constexpr std::string_view kHighComplexity =
    "\n\nHIGH-COMPLEXITY MODE: This task may take many iterations. Pace yourself — work systematically, "
    "verify each step, and keep pushing quality higher. Do not stop at 'working', push to 'excellent'. Every "
    "10 iterations, emit a brief plain-English progress summary so the user knows you are advancing.";
constexpr std::string_view kToolCallReminder =
    "Tool calls are not suggestions or examples. When work remains, emit real `<tool_call>{...}</tool_call>` "
    "blocks. A single brief sentence before a tool call is allowed as a user-visible progress note.\n\n";

struct DesignRow {
  std::initializer_list<std::string_view> words;
  DesignDirection direction;
};

const std::array<DesignRow, 7>& design_rows() {
  static const std::array<DesignRow, 7> rows{{
      {{"coffee", "restaurant", "food", "drink", "bar", "bakery"},
       {"hospitality / food", "warm neutrals with one fresh accent; avoid beige-only pages",
        "serif or soft editorial headlines with highly readable sans body",
        "full-bleed product/place imagery, menu or booking flow, local proof, reviews",
        "generate food/place/product imagery if real assets are not provided"}},
      {{"dashboard", "saas", "crm", "admin", "settings", "operator", "rarerorid"},
       {"operational tool / SaaS", "quiet neutral base with green/cyan/amber status accents",
        "compact sans UI type; no hero-scale headings inside panels",
        "dense shell, predictable navigation, stable table/card dimensions, visible status",
        "use icons, mini charts, and proof states rather than decorative art"}},
      {{"portfolio", "agency", "creative", "gallery", "fashion"},
       {"portfolio / editorial", "high-contrast base with one distinctive accent chosen for the subject",
        "expressive display headline plus restrained body text",
        "case-study flow, image-led sections, gallery detail rail, contact CTA",
        "generate reference imagery or mood frames before coding if no assets exist"}},
      {{"video", "add fire", "fire around", "character", "environment", "camera angle", "style transfer"},
       {"image/video edit or cinematic asset",
        "match the source mood first, then introduce one clear effect or style layer",
        "minimal labels and clean controls; let the media carry the result",
        "reference media preview, before/after frames, editable prompt notes, export/download actions",
        "create reference frames or mockups locally, preserve the user's identity/subject unless explicitly "
        "asked to change it, and verify output files exist before claiming completion"}},
      {{"3d", "three", "scroll", "game", "iron man", "cinematic"},
       {"interactive 3D / cinematic",
        "dark cinematic base with material-inspired accent lights; not purple-blue by default",
        "bold but sparse text over motion-safe scenes",
        "full-bleed Three.js canvas, scroll-linked beats, mobile fallback, no boxed preview feel",
        "generate mood/reference frames and verify nonblank canvas pixels across viewports"}},
      {{"map", "spreadsheet", "tracker", "university", "research", "report"},
       {"research artifact / data product", "readable light/dark-neutral base with semantic category colors",
        "information-dense sans, strong table hierarchy, small source labels",
        "artifact bundle: map/table/doc previews, source/caveat block, downloads",
        "prefer real tiles/data where possible; clearly label approximations"}},
      {{},
       {"general product website", "subject-specific palette with at least two non-adjacent accent roles",
        "confident display headline, readable body, no negative letter spacing",
        "clear first viewport, proof sections, one primary action, responsive checks",
        "generate mockup/reference assets when the output would otherwise look generic"}},
  }};
  return rows;
}

constexpr std::string_view kDesignProcess =
    "write a compact design brief; call search_components for section and component patterns; call "
    "generate_image for mockups and reference imagery; a website or 3D website is an HTML deliverable with "
    "Three.js/WebGL in index.html; standalone 3D, world, model, image and video assets prefer the matching "
    "Sivo studio; validate the CSS and JS, render the preview, screenshot desktop and mobile, then claim "
    "done. The user-facing result is a calm artifact bundle with Preview, Code, Files, Download and proof; "
    "raw logs stay behind details.";

constexpr std::string_view kDesignPipeline =
    "\nUse the local all-in-one design stack inside Sivo: search_components for 21st-style section/component "
    "patterns, generate_image for mockups/reference/product/media frames through the local image pipeline, "
    "generate_video for local MP4 clip assets, drive_studio_app/open_studio_app for standalone "
    "3D/world/model/image/video studio work. For website/page/app/index.html/HTML deliverables, build the "
    "browsable file with write_file/edit_file; 3D or animated wording does not change the terminal "
    "deliverable into a studio export. Then write and verify the real artifact with screenshots. Keep final "
    "user output calm: what was built, what was verified, and buttons/files to open or download.\n--- END "
    "CONTEXTUAL DESIGN PIPELINE ---\n";

// A tool line of a catalogue: "- name(" after leading blanks; the tool's name, or "" for another line.
std::string catalogue_tool_name(std::string_view line) {
  const std::string_view t = text::trim(line);
  if (!t.starts_with("- ")) return {};
  const std::string_view rest = t.substr(2);
  const size_t paren = rest.find('(');
  if (paren == std::string_view::npos || paren == 0) return {};
  const std::string_view name = rest.substr(0, paren);
  if (!std::ranges::all_of(name,
                           [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }))
    return {};
  return std::string(name);
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The tool manifest cut to the tools offered: an entry line stays when one of its bold names is.
std::string offered_manifest(const std::set<std::string>& offered) {
  std::string out;
  for (const auto line : text::split_lines(resources::tool_manifest_txt())) {
    if (line.starts_with("**")) {
      bool any = false;
      for (size_t at = line.find("**"); at != std::string_view::npos;) {
        const size_t close = line.find("**", at + 2);
        if (close == std::string_view::npos) break;
        any = any || offered.contains(std::string(line.substr(at + 2, close - at - 2)));
        at = line.find("**", close + 2);
      }
      if (!any) continue;
    }
    out += std::string(line) + "\n";
  }
  return out;
}

}  // namespace

bool threejs_block_applies(const FullPromptFacts& f) {
  const std::string lower = text::ascii_lower(f.request);
  if (has_any(lower, {"esm", "es module", "es-module", "module import", "importmap", "import map",
                      "three/addons", "examples/jsm"}))
    return false;
  if (!f.makes_game || f.whole_project_build) return false;
  return f.real_time_3d_game || has_any(lower, {"three.js", "voxel", "minecraft"});
}

std::string route_block(const FullPromptFacts& f) {
  std::string out;
  if (f.makes_deliverable) out += kDeliverableRoute;
  if (!f.creative_artifact) return out;
  if (f.makes_game) {
    out += kGameRoute;
    if (threejs_block_applies(f)) out += std::string(kThreejsBlock) + std::string(kSeparator);
  } else {
    out += kCreativeRoute;
  }
  return out;
}

DesignDirection design_direction(std::string_view request) {
  const std::string lower = text::ascii_lower(request);
  for (const DesignRow& row : design_rows())
    if (row.words.size() == 0 || has_any(lower, row.words)) return row.direction;
  return design_rows().back().direction;
}

bool request_describes_mechanism(std::string_view request) {
  const std::string lower = text::ascii_lower(request);
  if (has_any(lower, {"servo", "actuator", "stepper motor", "robot arm", "robotic arm", "robotic", "gripper",
                      "gantry", "pan-tilt", "pan tilt", "hexapod", "quadruped", "gimbal", "end effector",
                      "end-effector", "lead screw", "lead-screw", "nema 17", "nema17"}))
    return true;
  return has_any(lower, {"robot", " arm ", "linkage", "mechanism", "linear rail"}) &&
         has_any(lower, {"3d print", "3d-print", "printable", "motor", "actuat", "torque", "folds", "fold up",
                         "telescop"});
}

std::string design_blocks(const FullPromptFacts& f) {
  if (f.desktop_task || f.code_task) return {};
  const std::string lower = text::ascii_lower(f.request);
  if (!has_any(lower, {"website", "web page", "landing page", "app", "game", "dashboard", "portfolio", "html",
                       "ui", "design", "page", "3d"}))
    return {};
  std::string out;
  if (f.design_document)
    out +=
        "\n\n--- DESIGN SYSTEM ---\nWhen generating HTML/CSS/JS, follow this design system for "
        "professional, Apple-quality output:\n\n" +
        *f.design_document + "\n--- END DESIGN SYSTEM ---\n";
  out += "\n\n--- CONTEXTUAL DESIGN PIPELINE ---\n";
  const DesignDirection d = design_direction(f.request);
  out += "Category: " + std::string(d.category) + "\nPalette: " + std::string(d.palette) +
         "\nTypography: " + std::string(d.typography) + "\nLayout: " + std::string(d.layout) +
         "\nAssets: " + std::string(d.assets) + "\nProcess: " + std::string(kDesignProcess);
  out += kDesignPipeline;
  if (request_describes_mechanism(f.request)) out += resources::mechanism_txt();
  return out;
}

std::string self_improvement_block(std::string_view request, std::string_view source_map) {
  const std::string lower = text::ascii_lower(request);
  std::string out(resources::self_improvement_txt());
  out += "\nVerified edit targets for this self-improvement run:\n";
  out += source_map;
  out += "\n";
  struct Bullet {
    std::initializer_list<std::string_view> words;
    std::string_view text;
  };
  static const std::array<Bullet, 4> bullets{{
      {{"remotion", "video"},
       "- For Remotion-style work, separate script/storyboard/composition/render/export. If Remotion itself "
       "is not installed or desired, implement a local equivalent path that can produce reproducible video "
       "artifacts from data, images, audio, and timeline code.\n"},
      {{"elevenlabs", "eleven labs", "voice"},
       "- For voice work, treat consent, latency, voice identity, model/provider configuration, and "
       "fallback local TTS as first-class requirements. Do not clone a real person's voice without explicit "
       "permission.\n"},
      {{"stop slop", "human", "writing"},
       "- For writing-humanization work, preserve facts and intent, remove generic AI filler, use specific "
       "nouns and natural rhythm, and test with examples rather than vibe-only claims.\n"},
      {{"ui", "design", "21st"},
       "- For UI/design work, produce a design direction, tokens, states, responsive behavior, and "
       "Playwright screenshots. Use Sivo' local component library and DESIGN.md instead of one-off "
       "decorative layouts.\n"},
  }};
  for (const Bullet& b : bullets)
    if (has_any(lower, b.words)) out += b.text;
  return out;
}

std::string offered_catalogue(std::string_view catalogue, const std::set<std::string>& offered) {
  std::vector<std::string> lines;
  for (const auto part : text::split_lines(catalogue)) lines.emplace_back(part);
  std::vector<std::string> kept;
  size_t heading = std::string::npos;  // the index in `kept` of a group heading no tool has kept yet
  bool in_tool = false, tool_kept = false;
  for (const std::string& line : lines) {
    const std::string name = catalogue_tool_name(line);
    if (!name.empty()) {
      in_tool = true;
      tool_kept = offered.contains(name);
      if (tool_kept) heading = std::string::npos;
      if (tool_kept) kept.push_back(line);
      continue;
    }
    const bool indented = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    if (in_tool && indented) {
      if (tool_kept) kept.push_back(line);
      continue;
    }
    in_tool = false;
    const std::string_view t = text::trim(line);
    if (!t.empty() && t.ends_with(':') && !t.starts_with("-")) {
      if (heading != std::string::npos)
        kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(heading), kept.end());
      heading = kept.size();
      kept.push_back(line);
      continue;
    }
    if (t.empty() && heading != std::string::npos && heading + 1 == kept.size()) continue;
    // A heading over text of its own (rules, notes) stays whatever its tools.
    if (!t.empty()) heading = std::string::npos;
    kept.push_back(line);
  }
  if (heading != std::string::npos)
    kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(heading), kept.end());
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) out += (i ? "\n" : "") + kept[i];
  return out;
}

std::string skill_description(std::string_view file_text) {
  if (!file_text.starts_with("---")) return {};
  const size_t end = file_text.find("\n---", 3);
  const std::string_view front =
      file_text.substr(3, end == std::string_view::npos ? std::string_view::npos : end - 3);
  for (const auto line : text::split_lines(front)) {
    if (!line.starts_with("description:")) continue;
    std::string_view d = text::trim(line.substr(12));
    if (d.size() >= 2 && d.front() == '"' && d.back() == '"') d = d.substr(1, d.size() - 2);
    if (d.size() >= 2 && d.front() == '\'' && d.back() == '\'') d = d.substr(1, d.size() - 2);
    if (d.size() <= 80) return std::string(d);
    return std::string(d.substr(0, 77)) + "...";
  }
  return {};
}

std::string format_skills_block(const std::vector<std::pair<std::string, std::vector<fs::path>>>& sources) {
  std::string out = "\n\n## Skills — use and maintain\n" + std::string(resources::skills_maintenance_txt());
  std::set<std::string> taken;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> groups;
  for (const auto& [label, folders] : sources) {
    for (const fs::path& folder : folders) {
      std::error_code ec;
      if (!fs::is_directory(folder, ec)) continue;
      std::vector<fs::directory_entry> entries;
      for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(*it);
      std::ranges::sort(entries, {}, [](const fs::directory_entry& e) { return e.path().filename(); });
      for (const auto& entry : entries) {
        std::string name;
        fs::path file;
        if (entry.is_directory(ec) && fs::is_regular_file(entry.path() / "SKILL.md", ec)) {
          name = entry.path().filename().string();
          file = entry.path() / "SKILL.md";
        } else if (entry.is_regular_file(ec) && entry.path().extension() == ".md" &&
                   entry.path().filename() != "SKILL.md") {
          name = entry.path().stem().string();
          file = entry.path();
        } else {
          continue;
        }
        if (!taken.insert(name).second) continue;
        groups[label].emplace_back(name, skill_description(read_text(file)));
      }
    }
  }
  if (groups.empty()) return out;
  out += "\n\n<available_skills>\n";
  for (const auto& [label, skills] : groups) {
    out += "  " + label + ":\n";
    for (const auto& [name, description] : skills)
      out += description.empty() ? "    - " + name + "\n" : "    - " + name + ": " + description + "\n";
  }
  out +=
      "</available_skills>\n\nBefore starting this task, scan the available skills above. If any is "
      "relevant, call skill_view(name) first to load the full instructions.\n";
  return out;
}

std::string full_execute_prompt(const FullPromptFacts& f) {
  std::string prompt;
  auto prefix = [&prompt](std::string_view block) {
    if (!text::trim(block).empty()) prompt += std::string(block) + std::string(kSeparator);
  };
  prefix(f.security_contract);
  prefix(f.extra_guidance);
  prefix(f.local_policy);
  prompt += pipeline_steps::parallel_findings_block(f.parallel_findings);
  prefix(f.personal_scaffold);
  if (!text::trim(f.prior_experience).empty()) prompt += f.prior_experience + "\n---\n\n";
  prompt += route_block(f);
  prompt += std::string(pipeline_steps::operator_identity_block()) + "\n\n" +
            std::string(pipeline_steps::engineering_rules_block()) + "\n\n";
  const std::string_view catalogue = f.creative_artifact ? resources::creative_catalogue_txt()
                                     : f.desktop_task    ? resources::desktop_catalogue_txt()
                                                         : resources::full_catalogue_txt();
  prompt += shape_tool_catalogue(offered_catalogue(catalogue, f.offered), f.python_runs);
  prompt += "\n\n" + std::string(text::trim(resources::programmatic_compute_txt())) + "\n\n" +
            std::string(kToolCallReminder);
  if (f.forbids_bash) prompt += kNoBash;
  if (f.screen_look_only) prompt += kOneCapture;
  std::string routine(resources::execute_template_txt());
  if (routine.ends_with('\n')) routine.pop_back();
  replace_all(routine, "@TOOL_CHOICE@", pipeline_steps::tool_choice_rule());
  replace_all(routine, "@SLOT@", "");
  replace_all(routine, "@HIGH_COMPLEXITY@", f.size_class >= 4 ? kHighComplexity : std::string_view{});
  prompt += routine;
  prompt += f.skills_block;
  if (!f.recently_learned.empty()) {
    prompt +=
        "\n<recently_synthesised_skills>\nThese skills were auto-generated from recent successful runs. "
        "Check "
        "with skill_view if one matches this task:\n";
    for (const auto& name : f.recently_learned) prompt += "  - " + name + "\n";
    prompt += "</recently_synthesised_skills>\n";
  }
  if (f.aims_at_own_source) prompt += self_improvement_block(f.request, f.own_source_map);
  if (f.desktop_task) prompt += resources::external_tool_autonomy_txt();
  prompt += offered_manifest(f.offered);
  prompt += design_blocks(f);
  return prompt;
}

}  // namespace sivo::operator_::execute
