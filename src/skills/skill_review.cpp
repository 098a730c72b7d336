#include "skills/skill_review.h"

#include <algorithm>

#include "core/json.h"
#include "core/log.h"
#include "core/redact.h"
#include "core/text.h"
#include "db/settings_store.h"
#include "db/stores/skill_store.h"
#include "lanes/engine_body.h"
#include "skills/skill_files.h"

namespace sivo::skills {
namespace {

using nlohmann::json;

std::string redacted(std::string_view text) {
  return redact::mask_secrets_in_text(redact::redact_sensitive_lines(text));
}

bool valid_skill_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::ranges::all_of(
      name, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'; });
}


}  // namespace

std::vector<std::string> recently_learned_skills(db::Database& db) {
  std::vector<std::string> names;
  const auto stored = db::read_setting_row(db, kOwnerAccountId, kRecentlyLearnedSkillsKey);
  if (!stored) return names;
  auto parsed = parse_json(*stored);
  if (!parsed || !parsed->is_array()) return names;
  for (const json& n : *parsed) {
    if (!n.is_string()) return {};
    names.push_back(n.get<std::string>());
  }
  return names;
}

bool review_is_due(const SkillReviewInput& input) {
  if (input.status != "done" && input.status != "error") return false;
  const bool small = input.iterations < 3 && input.files_changed.size() < 2;
  return !small;
}

std::string review_outcome_word(std::string_view status) {
  if (status == "done") return "success";
  if (status == "error") return "failure";
  return "partial";
}

std::string review_system_prompt() {
  return "You are Sivo' background skill reviewer. Extract reusable knowledge from a completed task.\n\n"
         "The input includes an Outcome field: 'success' or 'failure'. Use it to decide what to write.\n\n"
         "WHAT TO SAVE (success):\n"
         "- A workflow that worked and will come up again (for example 'add auth to a web app', 'cargo build "
         "+ "
         "fix errors', 'playwright scraping', 'set up a new Rust service').\n"
         "- A tool combination or configuration sequence that was not obvious.\n\n"
         "WHAT TO SAVE (failure):\n"
         "- The failure pattern itself: what was tried and why it failed. Save it even when the task was not "
         "finished, with the error signals that tell this class of failure apart.\n\n"
         "WHAT NOT TO SAVE:\n"
         "- One-off tasks (a particular URL, a particular person's name, a particular benchmark exercise).\n"
         "- Environment failures (a missing API key, a network error) unless the workaround is reusable.\n"
         "- Trivial tasks with fewer than 3 meaningful steps.\n\n"
         "OUTPUT:\n"
         "- Always the complete skill content, never a patch. The system upserts it.\n\n"
         "SKILL NAME RULES:\n"
         "- kebab-case, 2-5 words, naming the class of work. Good: 'rust-build-fix', 'web-app-crud', "
         "'playwright-scrape', 'auth-setup'. Bad: 'fix-the-pilates-site', 'complete-user-task', "
         "'coding-work'.\n\n"
         "OUTPUT FORMAT:\n"
         "If you have a skill to save, respond ONLY with this format and nothing else:\n"
         "<skill_name>the-skill-name</skill_name>\n"
         "<skill_content>\n"
         "---\n"
         "name: the-skill-name\n"
         "description: One sentence saying what the skill is for.\n"
         "---\n\n"
         "## When to use\n"
         "Two or three sentences on the requests that call for it.\n\n"
         "## Approach\n"
         "1. Numbered steps (leave this section out for a failure).\n\n"
         "## What failed\n"
         "For a failure only: what was attempted and why it did not work.\n\n"
         "## Common pitfalls\n"
         "- The mistakes to avoid.\n"
         "</skill_content>\n\n"
         "If there is nothing worth saving, respond with exactly one line:\nNothing to save.\n\n"
         "Be honest. A skill that is too specific is noise, not signal. Most sessions produce at least one "
         "skill "
         "worth saving or patching.";
}

json review_request_body(const SkillReviewInput& input) {
  std::string files;
  for (const std::string& f : input.files_changed)
    files += (files.empty() ? "" : "\n") + ("- " + redacted(f));
  if (files.empty()) files = "(no files changed)";
  const std::string user = "Outcome: " + review_outcome_word(input.status) +
                           "\n\nTask: " + text::utf8_prefix_chars(redacted(input.task), 400) +
                           "\n\nSummary:\n" + text::utf8_prefix_chars(redacted(input.summary), 2000) +
                           "\n\nFiles changed:\n" + files;
  json body = lanes::engine_chat_body({.messages = json::array({{{"role", "system"}, {"content", review_system_prompt()}},
                                                               {{"role", "user"}, {"content", user}}}),
                                       .stream = false,
                                       .temperature = 0.3,
                                       .max_tokens = 1500});
  // A text answer is asked for: no tools are offered.
  body["tools"] = json::array();
  return body;
}

std::string extract_tagged_text(std::string_view text, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  const size_t start = text.find(open);
  if (start == std::string_view::npos) return {};
  const size_t end = text.find(close, start + open.size());
  if (end == std::string_view::npos) return {};
  return std::string(text::trim(text.substr(start + open.size(), end - start - open.size())));
}

std::optional<std::string> apply_review_reply(const SkillReviewServices& s, std::string_view reply_text) {
  const std::string_view reply = text::trim(reply_text);
  if (reply.empty() || reply.starts_with("Nothing to save")) return std::nullopt;
  const std::string name = extract_tagged_text(reply, "skill_name");
  const std::string content = extract_tagged_text(reply, "skill_content");
  if (name.empty() || content.empty()) return std::nullopt;
  if (!valid_skill_name(name)) {
    log::out("[SkillReview] invalid skill name returned by model: '" + name + "'");
    return std::nullopt;
  }
  const std::string written = run_skill_manage_tool(*s.env, "create", name, content, "", "");
  if (written.starts_with("Error")) {
    log::out("[SkillReview] skill write failed: " + written);
    return std::nullopt;
  }
  if (s.database) {
    if (Status counted = db::record_skill_patch(*s.database, name); !counted)
      log::out("[SkillReview] the skill's use was not counted: " + counted.error().message);
  }
  if (s.publish)
    s.publish(json{{"type", "skill_review_done"}, {"skill", name}, {"source", "background_review"}});
  if (s.database) {
    std::vector<std::string> names = recently_learned_skills(*s.database);
    if (std::ranges::find(names, name) == names.end()) {
      names.push_back(name);
      if (names.size() > kRecentlyLearnedKept)
        names.erase(names.begin(),
                    names.begin() + static_cast<std::ptrdiff_t>(names.size() - kRecentlyLearnedKept));
      (void)db::upsert_setting(*s.database, nullptr, kOwnerAccountId, kRecentlyLearnedSkillsKey,
                               dump_json(json(names)));
    }
  }
  log::out("[SkillReview] learned skill " + name + " from the run");
  return name;
}

boost::asio::awaitable<void> run_skill_review(SkillReviewServices s, SkillReviewInput input) {
  if (!s.call_model || !s.env) co_return;
  json body = review_request_body(input);
  Result<json> reply = co_await s.call_model(std::move(body));
  if (!reply) {
    log::out("[SkillReview] model call failed: " + reply.error().message);
    co_return;
  }
  std::string content;
  for (const char* pointer : {"/message/content", "/choices/0/message/content"}) {
    const json::json_pointer p(pointer);
    if (reply->contains(p) && (*reply)[p].is_string()) content = (*reply)[p].get<std::string>();
  }
  if (!s.offload) {
    (void)apply_review_reply(s, content);
    co_return;
  }
  co_await s.offload([&s, &content] { (void)apply_review_reply(s, content); });
}

}  // namespace sivo::skills
