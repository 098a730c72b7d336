// The run's todo list in the execute phase: its short list of steps, shown to the model each
// iteration and marked done from what the model writes (ticked checklist lines, or a completion
// word next to a step's wording or its number, with no negation near it). Items only go from open
// to done.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_::execute {

struct TodoItem {
  std::string content;
  bool done = false;
};

// "\n[Todo: {done}/{total} done, {open} remaining]\n" and one "  [x] N. content\n" line per item;
// empty for an empty list.
std::string todo_block(const std::vector<TodoItem>& items);
// The list as the resume snapshot keeps it: one "- [x] content" or "- [ ] content" line per item,
// joined by line breaks; empty for an empty list.
std::string todo_resume_text(const std::vector<TodoItem>& items);
// The list as the UI takes it: {"content", "status" ("pending" or "completed"), "activeForm"}.
nlohmann::json serialize_todo_items(const std::vector<TodoItem>& items);

// Ticked lines ("[x] ", "- [x] ", "* [X] ") mark done the first open item whose lower-cased
// content equals, contains or is contained in the line's text.
void apply_checklist_marks(std::vector<TodoItem>& items, std::string_view text);
// The update after a model turn: checklist marks when the reply has checklist lines, else the
// content and the step-number matches. Returns how many items are done afterwards.
size_t update_todo_from_reply(std::vector<TodoItem>& items, std::string_view reply);

}  // namespace sivo::operator_::execute
