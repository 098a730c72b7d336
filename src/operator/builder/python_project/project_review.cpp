#include "operator/builder/python_project/project_review.h"

#include <cctype>
#include <system_error>

#include "core/log.h"
#include "core/private_temp.h"
#include "core/text.h"
#include "core/text_scan.h"
#include "core/whole_file.h"
#include "learning/instruction_screen.h"
#include "operator/run_gates/reply_text_helpers.h"

namespace sivo::operator_::builder::python_project {

namespace fs = std::filesystem;
using text::contains;
using json = nlohmann::json;

namespace {

constexpr std::string_view kReviewSystem =
    "You review whether code satisfies a task's INTENT. Review ONLY the code's own logic against what the "
    "task "
    "explicitly asked for. Reply with EXACTLY 'OK' when every function/behavior the task named is present "
    "and "
    "computes the right result. Reply 'GAP: <one concrete missing-or-wrong behavior>' ONLY for a real defect "
    "you can point to in the code.\n"
    "Do NOT flag: directory or file creation (the runtime/tooling handles that, the code does not); "
    "parameter "
    "or variable names; imports; type hints; formatting; error-message wording; extra features the task did "
    "not request; anything you are unsure about. A correct body with an unexpectedly named parameter is "
    "fine.\n"
    "When in any doubt, reply 'OK'. Be terse and reply 'OK' unless there is a clear, specific defect.";

constexpr std::string_view kSkillSystem =
    "You write ONE concise, REUSABLE skill note for an AI coding agent, distilled from a task it just "
    "completed "
    "successfully. Write GitHub Markdown with a '# <short skill name>' title, a 'When:' line describing the "
    "KIND of task it applies to, and 3-6 'Steps:' bullets capturing the PROVEN approach and any gotchas. "
    "Keep "
    "it GENERIC and reusable - do NOT hardcode this task's specific filenames or values. No preamble, no "
    "code "
    "fences around the whole thing.";

constexpr std::string_view kAbsence[] = {
    "missing",        "absent",        "not defined", "not implemented", "does not define",
    "doesn't define", "isn't defined", "lacks",       "no function",     "without"};

constexpr std::string_view kStopWords[] = {"the",  "and",  "with", "from",   "that",  "this",  "into", "then",
                                           "what", "your", "make", "create", "write", "build", "a",    "an",
                                           "of",   "to",   "for",  "in",     "on",    "it",    "add",  "run"};

bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The gap's identifiers: runs of letters, digits and "_" of 3 bytes or more that hold "_" and
// begin with "_" or a letter.
std::vector<std::string> gap_identifiers(std::string_view gap) {
  std::vector<std::string> out;
  for (size_t i = 0; i < gap.size();) {
    if (!is_word_char(gap[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < gap.size() && is_word_char(gap[j])) ++j;
    const std::string_view word = gap.substr(i, j - i);
    if (word.size() >= 3 && contains(word, "_") &&
        (word.front() == '_' || std::isalpha(static_cast<unsigned char>(word.front()))))
      out.emplace_back(word);
    i = j;
  }
  return out;
}

}  // namespace

std::optional<std::string> review_gap(std::string_view reply, const std::vector<ProjectFile>& accepted) {
  std::string_view text = text::trim(reply);
  while (!text.empty() && std::string_view(" #*->`").find(text.front()) != std::string_view::npos)
    text.remove_prefix(1);
  const std::string lower = text::ascii_lower(text);
  if (lower.empty()) return std::nullopt;
  for (std::string_view opening : {"ok", "looks good", "no gap", "satisf", "yes", "fully"})
    if (lower.starts_with(opening)) return std::nullopt;
  const size_t at = lower.find("gap");
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(lower).substr(at + 3);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '-' || rest.front() == ':'))
    rest.remove_prefix(1);
  const std::string gap(text::trim(rest));
  if (gap.size() < 5 || gap.size() > 399) return std::nullopt;
  bool absence = false;
  for (std::string_view phrase : kAbsence) absence = absence || contains(gap, phrase);
  if (!absence) return gap;
  const std::vector<std::string> names = gap_identifiers(gap);
  if (names.empty()) return gap;
  std::string code;
  for (const auto& f : accepted) code += f.content + "\n";
  for (const auto& name : names)
    if (!contains(code, "def " + name) && !contains(code, "class " + name)) return gap;
  return std::nullopt;
}

json review_body(const std::string& model, std::string_view request,
                 const std::vector<ProjectFile>& accepted) {
  std::string listing;
  for (size_t i = 0; i < accepted.size() && i < 6; ++i)
    listing += "\n# " + accepted[i].name + "\n" + text::utf8_prefix_chars(accepted[i].content, 4000) + "\n";
  const std::string user = "Task: " + std::string(request) + "\n\nProduced code (complete):" + listing +
                           "\n\nReply 'OK' or 'GAP: ...'.";
  return run_gates::tool_free_request(model, kReviewSystem, user, 0.1, 120);
}

boost::asio::awaitable<std::optional<std::string>> review_project_intent(AskModel ask, std::string model,
                                                                         std::string request,
                                                                         std::vector<ProjectFile> accepted) {
  if (accepted.empty() || text::trim(model).empty() || !ask) co_return std::nullopt;
  auto asking = ask(review_body(model, request, accepted));
  Result<json> reply = co_await std::move(asking);
  if (!reply) co_return std::nullopt;
  co_return review_gap(run_gates::chat_reply_text(*reply), accepted);
}

std::string skill_slug(std::string_view request) {
  std::vector<std::string> words;
  for (size_t i = 0; i < request.size();) {
    if (!std::isalnum(static_cast<unsigned char>(request[i]))) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < request.size() && std::isalnum(static_cast<unsigned char>(request[j]))) ++j;
    const std::string word = text::ascii_lower(request.substr(i, j - i));
    i = j;
    if (word.size() < 3 || std::ranges::find(kStopWords, std::string_view(word)) != std::end(kStopWords))
      continue;
    if (!words.empty() && words.back() == word) continue;
    words.push_back(word);
    if (words.size() == 4) break;
  }
  std::string slug;
  for (const auto& w : words) slug += (slug.empty() ? "" : "-") + w;
  return slug;
}

std::optional<std::string> accepted_skill_note(std::string_view reply) {
  const std::string note(text::trim(reply));
  if (note.size() <= 59 || !note.starts_with("#") || contains(note, "<tool_call>")) return std::nullopt;
  // Later runs read the note as guidance: one that would talk a model out of its rules is not kept.
  if (learning::screen_learned_instruction(note).quarantined) return std::nullopt;
  return note;
}

boost::asio::awaitable<std::optional<fs::path>> distill_project_skill(AskModel ask, std::string model,
                                                                      std::string request,
                                                                      std::string summary, fs::path folder) {
  if (text::trim(model).empty() || text::char_count(request) < 30 || !ask || folder.empty())
    co_return std::nullopt;
  const std::string slug = skill_slug(request);
  if (slug.empty()) co_return std::nullopt;
  // The learned-skills folder holds prompt text for later runs: the owner's alone.
  if (!create_private_folders(folder)) co_return std::nullopt;
  const fs::path note_path = folder / (slug + ".md");
  std::error_code ec;
  if (fs::exists(fs::symlink_status(note_path, ec))) co_return std::nullopt;
  const std::string user = "Task just completed successfully: " + text::utf8_prefix_chars(request, 500) +
                           "\n\nWhat worked: " + summary + "\n\nWrite the reusable skill note now.";
  auto asking = ask(run_gates::tool_free_request(model, kSkillSystem, user, 0.3, 320));
  Result<json> reply = co_await std::move(asking);
  if (!reply) co_return std::nullopt;
  const std::optional<std::string> note = accepted_skill_note(run_gates::chat_reply_text(*reply));
  if (!note) co_return std::nullopt;
  // A new file only: never over a note written meanwhile, nor through a link left in its place.
  if (!write_new_file_or_reason(note_path,
                                *note + "\n\n<!-- auto-distilled by Sivo from a successful run -->\n"))
    co_return std::nullopt;
  fs::permissions(note_path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  log::out("[Operator] distilled reusable skill -> " + note_path.string());
  co_return note_path;
}

}  // namespace sivo::operator_::builder::python_project
