#include "operator/execute/todo_list.h"

#include <algorithm>

#include "core/text.h"

namespace sivo::operator_::execute {

namespace {

using nlohmann::json;

constexpr std::string_view kCompletionWords[] = {"done",   "completed", "[x]",      "finished", "✓",
                                                 "✅",      "succeeded", "passed",   "created",  "written",
                                                 "edited", "fixed",     "verified", "confirmed"};
constexpr std::string_view kNegationWords[] = {
    "not",     "never",    "cannot",    "cant",        "couldnt",    "wont",    "isnt",   "arent",
    "wasnt",   "didnt",    "doesnt",    "havent",      "hasnt",      "dont",    "unable", "failed",
    "failing", "fails",    "failure",   "unfinished",  "incomplete", "pending", "todo",   "skip",
    "skipped", "skipping", "remaining", "outstanding", "missing",    "yet",     "blocked"};

size_t done_count(const std::vector<TodoItem>& items) {
  return static_cast<size_t>(std::ranges::count_if(items, [](const TodoItem& i) { return i.done; }));
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The text from `before` bytes ahead of [at, at + length) to `after` bytes past it, widened to
// whole characters.
std::string_view window(std::string_view text, size_t at, size_t length, size_t before, size_t after) {
  size_t begin = at > before ? at - before : 0;
  size_t end = std::min(text.size(), at + length + after);
  while (begin > 0 && is_continuation(static_cast<unsigned char>(text[begin]))) --begin;
  while (end < text.size() && is_continuation(static_cast<unsigned char>(text[end]))) ++end;
  return text.substr(begin, end - begin);
}

bool has_negation(std::string_view text) {
  // Whole words, apostrophes removed ("didn't" reads "didnt").
  std::string word;
  auto check = [&word]() {
    const bool hit = !word.empty() && std::ranges::find(kNegationWords, word) != std::end(kNegationWords);
    word.clear();
    return hit;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\'') continue;
    if (text.substr(i).starts_with("\xE2\x80\x99")) {  // a typographic apostrophe
      i += 2;
      continue;
    }
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      word += static_cast<char>(c);
      continue;
    }
    if (check()) return true;
  }
  return check();
}

bool says_done(std::string_view window_text) {
  const bool completed = std::ranges::any_of(
      kCompletionWords, [&](std::string_view w) { return window_text.find(w) != std::string_view::npos; });
  return completed && !has_negation(window_text);
}

}  // namespace

std::string todo_resume_text(const std::vector<TodoItem>& items) {
  std::string out;
  for (const auto& item : items)
    out += (out.empty() ? "" : "\n") + std::string(item.done ? "- [x] " : "- [ ] ") + item.content;
  return out;
}

std::string todo_block(const std::vector<TodoItem>& items) {
  if (items.empty()) return {};
  const size_t done = done_count(items);
  std::string out = "\n[Todo: " + std::to_string(done) + "/" + std::to_string(items.size()) + " done, " +
                    std::to_string(items.size() - done) + " remaining]\n";
  for (size_t i = 0; i < items.size(); ++i)
    out += std::string("  [") + (items[i].done ? "x" : " ") + "] " + std::to_string(i + 1) + ". " +
           items[i].content + "\n";
  return out;
}

json serialize_todo_items(const std::vector<TodoItem>& items) {
  json out = json::array();
  for (const auto& item : items)
    out.push_back({{"content", item.content},
                   {"status", item.done ? "completed" : "pending"},
                   {"activeForm", item.content}});
  return out;
}

void apply_checklist_marks(std::vector<TodoItem>& items, std::string_view text) {
  for (const auto raw : text::split_lines(text)) {
    std::string_view line = text::trim(raw);
    if (line.starts_with("- ") || line.starts_with("* ")) line.remove_prefix(2);
    if (!line.starts_with("[x] ") && !line.starts_with("[X] ")) continue;
    const std::string mark = text::ascii_lower(text::trim(line.substr(4)));
    if (mark.empty()) continue;
    for (auto& item : items) {
      if (item.done) continue;
      const std::string content = text::ascii_lower(item.content);
      if (content == mark || content.find(mark) != std::string::npos ||
          mark.find(content) != std::string::npos) {
        item.done = true;
        break;
      }
    }
  }
}

size_t update_todo_from_reply(std::vector<TodoItem>& items, std::string_view reply) {
  bool checklist = false;
  for (const auto raw : text::split_lines(reply)) {
    const std::string_view line = text::trim(raw);
    if (line.starts_with("- [") || line.starts_with("* [") || line.starts_with("[x]") ||
        line.starts_with("[X]") || line.starts_with("[ ]"))
      checklist = true;
  }
  if (checklist) {
    apply_checklist_marks(items, reply);
    return done_count(items);
  }
  const std::string lower = text::ascii_lower(reply);
  for (size_t i = 0; i < items.size(); ++i) {
    TodoItem& item = items[i];
    if (item.done) continue;
    const std::string content = text::ascii_lower(item.content);
    if (!content.empty()) {
      if (const size_t at = lower.find(content);
          at != std::string::npos && says_done(window(lower, at, content.size(), 60, 60))) {
        item.done = true;
        continue;
      }
    }
    const std::string n = std::to_string(i + 1);
    for (const std::string& ref : {"step " + n, "step" + n, n + ". ", "[" + n + "]", "#" + n}) {
      const size_t at = lower.find(ref);
      if (at == std::string::npos) continue;
      if (says_done(window(lower, at, ref.size(), 30, 60))) {
        item.done = true;
        break;
      }
    }
  }
  return done_count(items);
}

}  // namespace sivo::operator_::execute
