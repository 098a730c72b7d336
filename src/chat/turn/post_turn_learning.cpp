#include "chat/turn/post_turn_learning.h"
#include "chat/turn/turn_event_objects.h"

#include <fmt/format.h>

#include <array>
#include <cctype>

#include "chat/turn/off_io.h"
#include "core/log.h"
#include "core/text.h"
#include "db/memory/memory_search.h"
#include "db/stores/agent_todos.h"

namespace sivo::chat {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

constexpr std::array<std::string_view, 11> kAgentPhrases = {
    "i'll create a",  "i'll hire a",  "let me create a", "let me hire a",  "creating a new",  "hiring a",
    "i'm creating a", "i'm hiring a", "spinning up a",   "i'll spin up a", "let me spin up a"};

struct RoleRow {
  std::array<std::string_view, 3> words;
  std::string_view role;
  std::string_view icon;
};
constexpr std::array<RoleRow, 6> kRoles = {{
    {{"engineer", "coder", "developer"}, "engineer", "code"},
    {{"test", "qa", ""}, "qa", "check-circle"},
    {{"research", "", ""}, "researcher", "search"},
    {{"design", "", ""}, "designer", "palette"},
    {{"review", "", ""}, "reviewer", "eye"},
    {{"plan", "architect", ""}, "architect", "map"},
}};

std::string title_case(std::string_view text) {
  std::string out;
  for (const std::string_view word : [&] {
         std::vector<std::string_view> words;
         size_t i = 0;
         while (i < text.size()) {
           while (i < text.size() && text[i] == ' ') ++i;
           const size_t from = i;
           while (i < text.size() && text[i] != ' ') ++i;
           if (i > from) words.push_back(text.substr(from, i - from));
         }
         return words;
       }()) {
    if (!out.empty()) out += ' ';
    std::string w(word);
    w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
    out += w;
  }
  return out;
}


}  // namespace

std::optional<AgentPromise> agent_promise(std::string_view final_answer) {
  const std::string lowered = text::ascii_lower(final_answer);
  for (const std::string_view phrase : kAgentPhrases) {
    const size_t at = lowered.find(phrase);
    if (at == std::string::npos) continue;
    const std::string_view rest = final_answer.substr(at + phrase.size());
    const size_t stop = rest.find_first_of("\n!,.");
    const std::string cut = stop == std::string_view::npos ? text::utf8_safe_cut_bytes(rest, 60)
                                                           : std::string(rest.substr(0, stop));
    const std::string description(text::trim(cut));
    if (description.empty()) continue;
    AgentPromise p;
    p.description = description;
    p.name = title_case(text::collapse_white_space(description));
    p.id = text::ascii_lower(p.name);
    for (char& c : p.id)
      if (c == ' ') c = '-';
    const std::string lowered_description = text::ascii_lower(description);
    p.role = "engineer";
    p.icon = "code";
    for (const RoleRow& row : kRoles) {
      bool hit = false;
      for (const std::string_view word : row.words)
        hit = hit || (!word.empty() && lowered_description.find(word) != std::string::npos);
      if (hit) {
        p.role = row.role;
        p.icon = row.icon;
        break;
      }
    }
    return p;
  }
  return std::nullopt;
}

bool person_asks_for_agent(std::string_view user_text) {
  const std::string lowered = text::ascii_lower(user_text);
  if (lowered.find("agent") == std::string::npos && lowered.find("assistant") == std::string::npos)
    return false;
  for (const std::string_view verb : {"create", "hire", "make", "spin up", "set up", "add a", "build"})
    if (lowered.find(verb) != std::string::npos) return true;
  return false;
}

ordered new_agent_record(const AgentPromise& p, int64_t unix_seconds) {
  ordered a;
  a["id"] = p.id;
  a["name"] = p.name;
  a["role"] = p.role;
  a["icon"] = p.icon;
  a["model"] = "local";
  a["gpu"] = "all";
  a["online_model"] = "";
  a["status"] = "idle";
  a["parent_id"] = "sivo";
  a["description"] = p.description;
  a["timeout_sec"] = 600;
  a["interrupt_grace_sec"] = 15;
  a["heartbeat_interval_sec"] = 0;
  a["heartbeat_enabled"] = false;
  a["context_mode"] = "max";
  a["can_create_agents"] = false;
  a["can_assign_tasks"] = false;
  a["allowed_tools"] = json::array();
  a["instructions"] = fmt::format(
      "You are the {} agent at Sivo. {}. Keep work moving. If stuck, escalate to your parent agent.", p.name,
      p.description);
  a["heartbeat_instructions"] = "";
  a["skills"] = json::array();
  a["total_runs"] = 0;
  a["total_tokens"] = 0;
  a["total_cost_usd"] = 0.0;
  a["created_at"] = unix_seconds;
  return a;
}

std::vector<std::string> todo_items(std::string_view final_answer) {
  std::vector<std::string> items;
  bool in_fence = false;
  for (const std::string_view raw : text::split_lines(final_answer)) {
    const std::string_view line = text::trim(raw);
    // To-do lines inside code are part of the code, not work for the person.
    if (line.starts_with("```")) {
      in_fence = !in_fence;
      continue;
    }
    if (in_fence) continue;
    std::string_view item;
    if (const size_t at = line.find("TODO:"); at != std::string_view::npos) {
      item = line.substr(at + 5);
    } else if (line.starts_with("- [ ] ") || line.starts_with("* [ ] ")) {
      item = line.substr(6);
    } else {
      continue;
    }
    item = text::trim(item);
    if (item.size() < 6 || item.size() > 199) continue;
    if (!items.empty() && items.back() == item) continue;
    items.emplace_back(item);
    if (items.size() == kMaxTodosPerTurn) break;
  }
  return items;
}

std::string correction_memory_text(std::string_view user_text) {
  // The person's words as one line of at most 200 characters: the memory is read back into
  // prompts as a single entry, so a pasted page or a message of many lines stays short there.
  return "USER CORRECTION - the user's version below is the truth. Never restate the version that was "
         "corrected, "
         "and never claim the opposite was agreed: \"" +
         db::compact_snippet(user_text) + "\"";
}

asio::awaitable<void> learn_after_turn(const PostTurnInputs& in, const PostTurnLearningServices& services,
                                       const TurnEventSend& send) {
  if (!services.store) co_return;
  TurnLearningStore& store = *services.store;
  // A correction is stored only when the read of the message says it corrects an earlier statement.
  if (in.corrects_earlier_statement) {
    size_t lowered = 0;
    const std::string memory = correction_memory_text(in.user_text);
    co_await run_step_off_io(services, [&] { lowered = store.store_correction(memory, in.user_text); });
    if (lowered > 0) log::out(fmt::format("[Memory] correction demoted {} contradicted fact(s)", lowered));
  }
  const int64_t now = store.unix_seconds();

  // An agent the answer promised, made only when the person asked for one.
  if (person_asks_for_agent(in.user_text)) {
    if (const std::optional<AgentPromise> promise = agent_promise(in.final_answer)) {
      std::optional<ordered> agent;
      co_await run_step_off_io(services, [&] {
        const std::optional<std::string> stored = store.read_setting("agents");
        const std::string text = stored ? *stored : store.built_in_agents();
        const ordered list = ordered::parse(text, nullptr, false);
        if (!list.is_array()) return;
        for (const ordered& existing : list)
          if (existing.is_object() && existing.value("id", "") == promise->id) {
            agent = existing;
            return;
          }
        ordered grown = list;
        grown.push_back(new_agent_record(*promise, now));
        if (store.write_setting("agents", grown.dump(-1, ' ', false, json::error_handler_t::replace)))
          agent = grown.back();
      });
      if (agent) {
        ordered event = typed_event("agent_created");
        event["agent"] = *agent;
        co_await send(event);
      }
    }
  }

  // The answer's to-do lines.
  const std::vector<std::string> items = todo_items(in.final_answer);
  if (!items.empty()) {
    ordered added = ordered::array();
    co_await run_step_off_io(services, [&] {
      const std::unique_lock<std::mutex> held = store.hold_todo_list();
      // A stored list that does not read is the user's to keep: it is never written over.
      auto list = db::parse_agent_todo_list(store.read_setting("agent_todos").value_or("[]"));
      if (!list) return;
      for (const std::string& item : items) {
        db::AgentTodo todo;
        todo.id = fmt::format("todo_{}", now * 1000 + static_cast<int64_t>(list->size()));
        todo.description = item;
        todo.created_at = static_cast<uint64_t>(std::max<int64_t>(0, now));
        list->push_back(todo);
        ordered shown;
        shown["id"] = todo.id;
        shown["description"] = todo.description;
        shown["priority"] = todo.priority;
        shown["agent"] = todo.agent;
        shown["status"] = todo.status;
        shown["created_at"] = todo.created_at;
        added.push_back(std::move(shown));
      }
      if (!store.write_setting("agent_todos", db::serialize_agent_todo_list(*list))) added = ordered::array();
    });
    if (!added.empty()) {
      ordered event = typed_event("todos_created");
      event["todos"] = added;
      co_await send(event);
    }
  }
}

}  // namespace sivo::chat
