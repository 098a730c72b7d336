#include "db/stores/skill_catalogue.h"

namespace sivo::db {

void push_skill_catalogue_entry(std::vector<Skill>& entries, std::string_view id,
                                std::string_view display_name, std::string_view description,
                                std::string_view pipeline, const std::vector<std::string_view>& triggers,
                                const std::vector<std::string_view>& steps) {
  Skill skill;
  skill.id = std::string(id);
  skill.name = skill.id;
  skill.display_name = std::string(display_name);
  skill.description = std::string(description);
  skill.triggers.assign(triggers.begin(), triggers.end());
  skill.pipeline = std::string(pipeline);
  skill.enabled = true;
  skill.builtin = true;
  skill.steps.assign(steps.begin(), steps.end());
  skill.usage_count = 0;
  skill.success_rate = 1.0F;
  entries.push_back(std::move(skill));
}

std::vector<Skill> builtin_skills() {
  std::vector<Skill> skills;
  skills.reserve(20);
  push_skill_catalogue_entry(
      skills, "self_improver", "Self Improver",
      "Research, integrate, test, and verify new capabilities inside Sivo itself", "self_improve",
      {"improve yourself", "fix your own bugs", "self improve", "self-improve", "self heal",
       "integrate into yourself", "integrate it into yourself", "integrate this into yourself",
       "integrate into sivo", "integrate this into sivo", "add to your own code",
       "add this capability to sivo", "make yourself able", "teach yourself", "learn this skill",
       "learn the skill", "evolve yourself", "build it into yourself", "native capability"},
      {"scope_choice", "web_research", "code_review", "planner", "coder", "tester", "playwright_user_smoke",
       "senior_reviewer"});
  push_skill_catalogue_entry(skills, "content_humanizer", "Stop Slop",
                             "Rewrite assistant output so it sounds human, specific, plain, and trustworthy",
                             "content_humanizer",
                             {"stop slop", "humanize this", "make this sound human", "make it less ai",
                              "less ai slop", "natural writing", "human writing"},
                             {"intent_check", "rewrite", "plain_language_review"});
  push_skill_catalogue_entry(
      skills, "voice_studio", "Voice Studio",
      "Integrate natural voice, text-to-speech, voice-cloning style workflows, and call-mode polish",
      "voice_studio",
      {"elevenlabs", "eleven labs", "voice clone", "text to speech", "tts", "voice studio", "call mode voice",
       "talk like a person"},
      {"voice_requirements", "provider_or_local_runtime", "consent_and_safety", "latency_test",
       "voice_ux_review"});
  push_skill_catalogue_entry(
      skills, "video_studio", "Video Studio",
      "Plan and build production-ready explainers, edits, and prompt-to-video assets", "video_studio",
      {"remotion", "production ready video", "video from a prompt", "content creation video",
       "explainer video", "make a video in future", "video studio"},
      {"script", "storyboard", "asset_plan", "composition", "render_or_export", "visual_review"});
  push_skill_catalogue_entry(
      skills, "ui_ux_pro", "UI UX Pro",
      "Design high-polish interfaces with critique, tokens, responsive states, and visual tests", "ui_ux_pro",
      {"ui ux pro", "ui/ux pro", "frontend design", "design power", "make it look better", "make it sleek",
       "polish the ui", "apple-level"},
      {"taste_direction", "design_tokens", "component_patterns", "responsive_build",
       "playwright_visual_review"});
  push_skill_catalogue_entry(skills, "pitch_presenter", "Pitch Presenter",
                             "Edit, critique, and verify the Agent Sivora Launch pitch presentation",
                             "pitch_presenter",
                             {"edit the pitch", "improve the pitch", "review the pitch", "fix the pitch",
                              "pitch presentation", "launch pitch", "presentation not up to standard",
                              "make the presentation better", "make it launch ready", "pitch ready"},
                             {"read_pitch_brief", "launch_criteria_review", "content_edit", "visual_polish",
                              "playwright_pitch_smoke", "backup_export", "show_receipt"});
  push_skill_catalogue_entry(skills, "context_engineering", "Context Engineering",
                             "Design prompts, memory, retrieval, and compression for long-horizon agent work",
                             "context_engineering",
                             {"context engineering", "context engenering", "prompt pipeline", "long context",
                              "memory architecture", "agent context"},
                             {"goal_contract", "memory_plan", "retrieval_plan", "compression_plan", "evals"});
  push_skill_catalogue_entry(
      skills, "app_builder", "App Builder", "Build full applications, websites, and multi-file projects",
      "code_project",
      {"build an app", "build app", "create a website", "make a web app", "build a site", "build a page",
       "landing page", "build me", "create an app", "build website", "make website", "make an app"},
      {"web_research", "prompt_enhancer", "planner", "coder", "tester", "visual_reviewer",
       "senior_reviewer"});
  push_skill_catalogue_entry(skills, "quick_builder", "Quick Builder",
                             "Fast prototypes, small scripts, and one-file tasks", "quick_code",
                             {"quick prototype", "small script", "quick code", "simple app", "one file",
                              "make a script", "write a script"},
                             {"planner", "coder", "tester"});
  push_skill_catalogue_entry(
      skills, "code_reviewer", "Code Reviewer", "Review existing code for bugs, quality, and architecture",
      "code_review", {"review this code", "find bugs", "code review", "audit code", "check this code"},
      {"tester", "senior_reviewer", "summarizer"});
  push_skill_catalogue_entry(skills, "research_analyst", "Research Analyst",
                             "Deep research, comparisons, and analysis reports", "research",
                             {"research this", "compare options", "analyze this", "look into", "investigate",
                              "research", "what is", "explain"},
                             {"planner", "senior_reviewer", "summarizer"});
  push_skill_catalogue_entry(skills, "document_studio", "Document Studio",
                             "Create reports, proposals, and formatted documents", "document_studio",
                             {"write a report", "create a proposal", "make a document", "draft a letter",
                              "write report", "create document"},
                             {"web_research", "planner", "coder", "tester", "visual_reviewer"});
  push_skill_catalogue_entry(skills, "visual_builder", "Visual Builder",
                             "Interactive dashboards, charts, and data visualizations", "visual_builder",
                             {"build a dashboard", "interactive chart", "data visualization", "graph this"},
                             {"web_research", "planner", "coder", "tester", "visual_reviewer"});
  push_skill_catalogue_entry(
      skills, "operator", "Operator", "Terminal agent for system tasks, debugging, and configuration",
      "operator", {"check gpu", "debug backend", "fix config", "server status", "run command"}, {"operator"});
  push_skill_catalogue_entry(skills, "translator", "Translator", "Translate text between 55+ languages",
                             "translator",
                             {"translate to", "what does this mean in", "say in french", "translate this",
                              "translate", "translation"},
                             {"translator"});
  push_skill_catalogue_entry(
      skills, "image_gen", "Image Generator", "Generate images from text descriptions", "collaborative",
      {"generate image", "create a picture", "draw", "make an image", "photo of"}, {"image_gen"});
  push_skill_catalogue_entry(
      skills, "video_gen", "Video Generator", "Generate videos and animations from descriptions",
      "collaborative", {"generate video", "create animation", "make a video", "animate"}, {"video_gen"});
  push_skill_catalogue_entry(skills, "web_automation", "Web Automation",
                             "Screenshot websites, fill forms, and scrape web pages", "operator",
                             {"screenshot website", "scrape", "fill form", "automate browser"}, {"operator"});
  push_skill_catalogue_entry(skills, "system_admin", "System Admin",
                             "Server status, disk space, process management", "operator",
                             {"server status", "disk space", "processes", "system info", "memory usage",
                              "check disk", "check server", "check status"},
                             {"operator"});
  push_skill_catalogue_entry(
      skills, "math_helper", "Math Helper", "Calculations, equations, and mathematical problem solving",
      "operator", {"calculate", "solve equation", "math", "compute", "what is the sum"}, {"operator"});
  return skills;
}

}  // namespace sivo::db
