#include "chat/tools/tool_call_repair.h"

#include "chat/tools/chat_tool_schemas.h"
#include "core/text.h"
#include "operator/door/run.h"
#include "operator/door/tools.h"
#include "screens/tool_gate.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::chat::tools {

using nlohmann::json;

std::string near_miss_repair_prompt(std::string_view answer) {
  const std::string catalogue = screens::gate_catalogue_of(build_chat_tool_schemas())
                                    .dump(-1, ' ', false, json::error_handler_t::replace);
  const std::string_view trimmed = text::trim(answer);
  const size_t chars = text::char_count(trimmed);
  std::string attempt(trimmed);
  if (chars > kRepairAttemptChars) {
    // Drop whole characters from the front: a near-miss call sits at the end of an answer.
    const size_t keep_from = text::utf8_prefix_chars(trimmed, chars - kRepairAttemptChars).size();
    attempt = std::string(trimmed.substr(keep_from));
  }
  return "<tool_gate>\ntools:\n" + catalogue + "\nattempt:\n```tool\n" + attempt + "\n```\noutput:\n";
}

std::optional<ChatToolCall> read_repaired_tool_call(std::string_view output) {
  std::optional<operator_::ToolCall> call = operator_::read_gate_answer(output);
  if (!call || text::trim(call->name).empty()) return std::nullopt;
  return ChatToolCall{std::move(call->name), std::move(call->args)};
}

boost::asio::awaitable<std::optional<std::string>> repair_tool_call_blocking(server::AppState& app,
                                                                             std::string prompt) {
  server::AppState* state = &app;
  auto ask = [state, prompt = std::move(prompt)] {
    return operator_::ask_node_tool_gate(operator_::operator_state(*state), state->lanes.get(),
                                         state->http_client.get(), prompt);
  };
  boost::asio::awaitable<std::optional<std::string>> asked = server::run_blocking_work(app, std::move(ask));
  std::optional<std::string> output = co_await std::move(asked);
  co_return output;
}

}  // namespace sivo::chat::tools
