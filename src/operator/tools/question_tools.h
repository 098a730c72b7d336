// The operator's question and history tools and its tool search: ask_user posts a question (with
// tap-to-answer choices when it offers some) into the chat the run reports to and tells the run to
// keep working; snip_history hands the calling loop its directive to drop old history;
// tool_search finds operator tools by name, then by the lines of the tool catalogue.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "operator/run/run_context.h"

namespace sivo::db {
class Database;
}
namespace sivo::server {
class AppEventSender;
}

namespace sivo::operator_ {

struct QuestionToolServices {
  db::Database* db = nullptr;                         // the chat rows; none: nothing is posted
  const server::AppEventSender* chat_events = nullptr;  // the "operator_question" event; none: not sent
};

std::string run_ask_user(const nlohmann::json& args, RunContext* run, const QuestionToolServices& services);
std::string run_snip_history(const nlohmann::json& args);
std::string run_tool_search(const nlohmann::json& args);

// The operator tool catalogue as text: one line per registry tool, "- name(arguments): what it
// does", in registry order.
std::string operator_tool_catalogue_text();

}  // namespace sivo::operator_
