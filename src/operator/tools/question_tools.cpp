#include "operator/tools/question_tools.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/text.h"
#include "db/stores/conversations.h"
#include "db/stores/messages.h"
#include "server/app_event_channel.h"
#include "tools/tool_registry.h"

namespace sivo::operator_ {
namespace {

using nlohmann::json;

constexpr size_t kMaxChoiceOptions = 6;
constexpr size_t kMaxChoiceBytes = 80;

// The question as it sits inside the status line's JSON text.
std::string escape_question(std::string_view q) {
  std::string out;
  for (const char c : q) {
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string run_ask_user(const json& args, RunContext* run, const QuestionToolServices& services) {
  const auto q = args.find("question");
  const std::string raw = q != args.end() && q->is_string() ? q->get<std::string>() : std::string();
  if (raw.empty()) return "Error: question is required";
  const std::string question(text::trim(raw));
  if (run != nullptr) {
    const auto asked = run->asked_questions.snapshot();
    if (std::find(asked.begin(), asked.end(), question) == asked.end()) run->asked_questions.add(question);
    // Open until a message of the person reaches the run.
    const RunContext& owner = owning_run(*run);
    const auto open = owner.unanswered_questions.snapshot();
    if (std::find(open.begin(), open.end(), question) == open.end()) owner.unanswered_questions.add(question);
  }
  nlohmann::ordered_json options = nlohmann::ordered_json::array();
  if (const auto o = args.find("options"); o != args.end() && o->is_array()) {
    for (const auto& element : *o) {
      if (!element.is_string()) continue;
      const std::string_view label = text::trim(element.get_ref<const std::string&>());
      if (label.empty() || label.size() > kMaxChoiceBytes) continue;
      options.push_back({{"label", std::string(label)}});
      if (options.size() == kMaxChoiceOptions) break;
    }
  }
  std::string message = question;
  if (options.size() >= 2) {
    // The chat shows the widget as written: its kind, title and options in that order.
    nlohmann::ordered_json widget = nlohmann::ordered_json::object();
    widget["kind"] = "choices";
    widget["title"] = "Tap the one you want";
    widget["options"] = std::move(options);
    message += "\n\n```sivo-widget\n" + widget.dump(2) + "\n```";
  }
  const std::string escaped = escape_question(question);
  int64_t conversation = run != nullptr ? run->conversation_id : 0;
  if (conversation > 0 && services.db != nullptr) {
    // The run posts only into a conversation of its own account.
    RequestContext ctx;
    ctx.account_id = run->account_id;
    const auto owned = db::conversation_belongs_to_account(*services.db, &ctx, conversation);
    if (!owned || !*owned) conversation = 0;
  }
  if (conversation > 0 && services.db != nullptr) {
    if (auto stored =
            db::append_chat_message_row(*services.db, conversation, "assistant", message, std::nullopt);
        !stored) {
      log::err("[Operator] ask_user could not store the question: " + stored.error().message);
    }
    if (services.chat_events != nullptr) {
      services.chat_events->send(
          {{"content", message}, {"conversation_id", conversation}, {"type", "operator_question"}});
    }
    return "{\"status\":\"asked_user\",\"question\":\"" + escaped +
           "\"}\nThe question is now in front of the user in chat. Keep working on the parts that do not "
           "depend on the answer; their reply will arrive as a user update. Do NOT call ask_user again for "
           "the same question.";
  }
  return "{\"status\":\"pending_user_response\",\"question\":\"" + escaped +
         "\"}\nNo chat is connected to receive this, so continue with your best judgment, state any "
         "assumption you made, and proceed. Do NOT call ask_user again for the same question.";
}

std::string run_snip_history(const json& args) {
  uint64_t keep = 6;
  if (const auto k = args.find("keep_last"); k != args.end()) {
    if (k->is_number_unsigned()) {
      keep = k->get<uint64_t>();
    } else if (k->is_number_integer() && k->get<int64_t>() >= 0) {
      keep = static_cast<uint64_t>(k->get<int64_t>());
    }
  }
  return "{\"action\":\"snip_history\",\"keep_last\":" + std::to_string(keep) + "}";
}

std::string operator_tool_catalogue_text() {
  std::string out;
  for (const auto& spec : tools::builtin_tool_registry().tools()) {
    if (!spec.operator_tool) continue;
    std::string params;
    std::string description;
    if (spec.schema.is_object()) {
      for (const auto& row : spec.schema.value("parameters", json::array())) {
        if (row.is_array() && !row.empty() && row[0].is_string()) {
          params += (params.empty() ? "" : ", ") + row[0].get<std::string>();
        }
      }
      description = spec.schema.value("description", "");
    }
    out += "- " + spec.name + "(" + params + ")";
    if (!description.empty()) out += ": " + description;
    out += '\n';
  }
  return out;
}

std::string run_tool_search(const json& args) {
  const auto q = args.find("query");
  const std::string query =
      q != args.end() && q->is_string() ? text::to_lower(q->get<std::string>()) : std::string();
  if (query.empty()) return "Error: query is required";
  std::vector<std::string> found;
  std::string all_names;
  for (const auto& spec : tools::builtin_tool_registry().tools()) {
    if (!spec.operator_tool) continue;
    all_names += (all_names.empty() ? "" : ", ") + spec.name;
    if (spec.name.find(query) == std::string::npos) continue;
    found.push_back("- " + spec.name + " (" + std::string(tools::tool_access_word(spec.access)) + ")");
  }
  if (found.empty()) {
    const std::string catalogue = operator_tool_catalogue_text();
    for (const auto line : text::split_lines(catalogue)) {
      const std::string_view trimmed = text::trim(line);
      if (trimmed.starts_with('-') && text::to_lower(line).find(query) != std::string::npos) {
        found.emplace_back(trimmed);
      }
    }
  }
  if (found.empty()) return "No tools matching '" + query + "'. Available tools: " + all_names;
  std::string joined;
  for (const auto& line : found) joined += (joined.empty() ? "" : "\n") + line;
  return "Tools matching '" + query + "':\n" + joined;
}

}  // namespace sivo::operator_
