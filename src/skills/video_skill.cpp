#include "skills/video_skill.h"

#include "core/text.h"
#include "lanes/engine_body.h"

namespace sivo::skills {
namespace {

using nlohmann::json;

constexpr size_t kNarrationMaxBytes = 8000;

// The trimmed rest of the first line whose trimmed form begins with the key; a later line of the
// same key is never read.
std::string first_field(std::string_view text, std::string_view key) {
  for (std::string_view line : text::split_lines(text)) {
    const std::string_view trimmed = text::trim(line);
    if (trimmed.starts_with(key)) return std::string(text::trim(trimmed.substr(key.size())));
  }
  return {};
}

}  // namespace

std::string video_narration(std::string_view transcript) {
  const std::string_view trimmed = text::trim(transcript);
  if (trimmed.empty())
    return "(no narration transcript was available \xE2\x80\x94 rely on the visual description and on-screen "
           "text)";
  if (trimmed.size() <= kNarrationMaxBytes) return std::string(trimmed);
  return text::utf8_safe_cut_bytes(trimmed, kNarrationMaxBytes) + " \xE2\x80\xA6[truncated]";
}

std::string video_skill_prompt(std::string_view title, std::string_view page_url, std::string_view seen,
                               std::string_view narration) {
  const std::string url(page_url);
  std::string p;
  auto line = [&p](std::string_view l) { p.append(l).push_back('\n'); };
  line("You are turning a how-to video into a REUSABLE SKILL for an AI coding/assistant agent.");
  line("");
  line("VIDEO TITLE: " + std::string(title));
  line("SOURCE: " + url);
  line("");
  line("WHAT WAS SEEN (vision model, frames sampled in order):");
  line(seen);
  line("");
  line("NARRATION / ON-SCREEN TRANSCRIPT:");
  line(narration);
  line("");
  line(
      "TASK: If \xE2\x80\x94 and ONLY if \xE2\x80\x94 this video teaches a concrete, REPRODUCIBLE procedure "
      "or technique "
      "the agent could reuse, write a skill file. If it is not a how-to (e.g. entertainment, vlog, opinion, "
      "unclear), reply with EXACTLY the single token NOT_A_PROCEDURE and nothing else.");
  line("");
  line(
      "GROUND EVERY STEP in what was actually shown or said \xE2\x80\x94 do NOT invent commands, tools, "
      "URLs, or "
      "steps that were not in the video. If a detail wasn't shown, say so rather than guessing.");
  line("");
  line(
      "OUTPUT FORMAT \xE2\x80\x94 output ONLY the file content, starting with '---', no prose before/after:");
  line("---");
  line("name: <short_snake_case_name>");
  line("description: <one sentence: what this skill lets the agent do>");
  line("examples:");
  line("  - <a phrase a user might say to trigger it>");
  line("  - <another trigger phrase>");
  line("source: " + url);
  line("---");
  line("");
  line("# <Human Title>");
  line("");
  line("## When to use");
  line("<one or two lines>");
  line("");
  line("## Steps");
  line("1. <first concrete step, grounded in the video>");
  line("2. <next> \xE2\x80\xA6");
  line("");
  line("## Notes");
  line("<gotchas/prereqs actually mentioned; write 'not shown in the video' where relevant>");
  return p;
}

json video_skill_request(std::string prompt) {
  return lanes::engine_chat_body({.model = "operator",
                                  .messages = json::array({json{{"role", "user"}, {"content", std::move(prompt)}}}),
                                  .temperature = 0.2,
                                  .max_tokens = 1600});
}

const json& json_member(const json& value, std::string_view key) {
  static const json kNull;
  if (!value.is_object()) return kNull;
  const auto it = value.find(key);
  return it == value.end() ? kNull : *it;
}

const json& json_first_element(const json& value) {
  static const json kNull;
  return value.is_array() && !value.empty() ? value.front() : kNull;
}

std::string video_skill_answer_text(const json& reply) {
  const json& content =
      json_member(json_member(json_first_element(json_member(reply, "choices")), "message"), "content");
  return content.is_string() ? std::string(text::trim(content.get<std::string>())) : std::string();
}

Result<std::string> distilled_skill_text(std::string_view answer) {
  if (text::trim(answer).empty()) return fail("the model returned no skill content");
  if (answer.find("NOT_A_PROCEDURE") != std::string_view::npos &&
      answer.find("\nname:") == std::string_view::npos)
    return fail("This video does not teach a reproducible procedure, so no skill was created.");
  const size_t start = answer.find("---");
  if (start == std::string_view::npos)
    return fail("the model did not produce a valid SKILL.md (no frontmatter)");
  return std::string(answer.substr(start));
}

std::string video_skill_identifier(std::string_view name) {
  std::string id;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') {
      id += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      id += c;
    } else {
      id += '_';
    }
  }
  const size_t first = id.find_first_not_of('_');
  if (first == std::string::npos) return {};
  return id.substr(first, id.find_last_not_of('_') - first + 1);
}

Result<VideoSkill> read_video_skill(std::string text) {
  VideoSkill skill;
  skill.name = first_field(text, "name:");
  if (skill.name.empty()) return fail("distilled skill is missing a name:");
  skill.description = first_field(text, "description:");
  if (skill.description.empty()) return fail("distilled skill is missing a description:");
  skill.id = video_skill_identifier(skill.name);
  if (skill.id.empty()) return fail("distilled skill name is not a usable identifier");
  skill.text = std::move(text);
  return skill;
}

}  // namespace sivo::skills
