#include "operator/branches/direct_answer.h"

#include "core/request_context.h"
#include "core/text.h"
#include "db/memory/memory_access.h"
#include "operator/branches/read_routes.h"
#include "operator/code_checks/run_helpers.h"
#include "operator/run/operator_services.h"
#include "operator/run/run_doors.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::operator_ {

using nlohmann::json;

std::string direct_answer_system_text_with(const std::vector<std::string>& preference_lines) {
  std::string system = direct_answer_system_text();
  if (preference_lines.empty()) return system;
  system += "\n\nThe user's learned preferences - apply them:\n";
  for (size_t i = 0; i < preference_lines.size(); ++i) system += (i ? "\n" : "") + preference_lines[i];
  return system;
}

json direct_answer_body(const std::string& model, std::string system, std::string prompt, int num_predict) {
  return {{"model", model},
          {"messages", json::array({{{"role", "system"}, {"content", std::move(system)}},
                                    {{"role", "user"}, {"content", std::move(prompt)}}})},
          {"stream", false},
          {"options", {{"temperature", 0.2}, {"num_predict", num_predict}}},
          {"think", false},
          {"tools", json::array()},
          {"tool_choice", "none"}};
}

std::string direct_answer_text(const json& reply) {
  const json::json_pointer content("/message/content");
  if (!reply.is_object() || !reply.contains(content) || !reply[content].is_string()) return {};
  return std::string(text::trim(reply[content].get<std::string>()));
}

boost::asio::awaitable<Result<std::string>> answer_with_learned_preferences(const OperatorServices& services,
                                                                            std::shared_ptr<RunContext> run,
                                                                            std::string model,
                                                                            std::string prompt) {
  std::vector<std::string> preferences;
  const NodeReach& node = services.node;
  if (node.database() && run) {
    // The preferences are the run account's own: the memory read is scoped to it.
    auto recall = [node, account = run->account_id] {
      RequestContext scope;
      scope.account_id = account;
      const db::MemoryAccess memory{.db = *node.database(), .ctx = &scope, .clock = &node.clock()};
      return code_checks::recall_user_preferences(memory);
    };
    auto recalling = run_blocking_work(node, std::move(recall));
    preferences = co_await std::move(recalling);
  }
  json body = direct_answer_body(model, direct_answer_system_text_with(preferences), std::move(prompt));
  // Awaited values are named: g++ 12 mishandles temporaries inside a co_await expression.
  auto calling = call_run_model(services.calls, std::move(run), std::move(body));
  Result<json> reply = co_await std::move(calling);
  if (!reply) co_return fail(reply.error().message);
  co_return direct_answer_text(*reply);
}

}  // namespace sivo::operator_
