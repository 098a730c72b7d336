#include "operator/entry/late_routes.h"

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/redact.h"
#include "core/text.h"
#include "operator/branches/direct_answer.h"
#include "operator/entry/operator_run.h"
#include "operator/entry/read_shortcut.h"
#include "operator/run/evidence_watch.h"
#include "operator/run/operator_services.h"
#include "operator/run/route_tests.h"
#include "operator/run/run_events.h"
#include "operator/text/request/quick_questions.h"
#include "tools/tool_parse.h"

namespace sivo::operator_ {

using nlohmann::json;

bool takes_simple_reply(std::string_view core_request, const RequestRead& read, const DispatchFacts& facts) {
  // A file the words name is read by a tool, whatever the read says of the request.
  return !facts.names_its_outputs && read.answerable_from_the_message_alone == Tristate::yes &&
         answerable_without_files(core_request, true) && !request_needs_tools(core_request, read);
}

boost::asio::awaitable<std::optional<OperatorResult>> simple_reply_route(const OperatorServices& services,
                                                                         Run& run) {
  if (!takes_simple_reply(run.frame.core_request, run.ctx->request_read(), run.facts)) co_return std::nullopt;
  // The request goes to the model as the person wrote it, a key they typed masked; the answer is
  // the operator's direct answer, with what the account's memory says the person prefers.
  auto answering = answer_with_learned_preferences(services, run.ctx, run.frame.model,
                                                   redact::mask_secrets_in_text(run.frame.core_request));
  Result<std::string> reply = co_await std::move(answering);
  OperatorResult result;
  result.iterations = 1;
  if (!reply) {
    // No answer is no answer: the failure is the run's, not a reply to show as done.
    result.summary = "Operator reply failed: " + reply.error().message;
    result.status = "error";
    log::out("[Operator] simple reply failed: " + reply.error().message);
    co_return result;
  }
  std::string text = std::move(*reply);
  if (text.empty()) {
    result.summary = "Operator reply failed: the model answered nothing";
    result.status = "error";
    co_return result;
  }
  if (!tools::parse_tool_calls(text).empty()) {
    log::out("[Operator] Simple reply path returned tool calls; continuing with tool execution");
    co_return std::nullopt;
  }
  // The answer itself is what the run delivered: the model's reply, as the run received it.
  refresh_artifact_handle(
      services.node.runs->evidence, run.ctx->run_id,
      CheckPassedHandle{"simple_reply", "the run's model answered the message in one reply of " +
                                            std::to_string(text::char_count(text)) + " characters"},
      current_run_notes_path(*services.node.runs, *run.ctx));
  result.summary = std::move(text);
  result.status = "done";
  if (services.stores)
    services.stores->record_operator_outcome_memory(
        services.node, run.ctx->account_id, redact_for_record(run.frame.core_request), {"simple_reply"}, {},
        1, redact_for_record(result.summary));
  finish_shortcut_route(run.ctx->events.get(), run.frame.todo, result, "simple reply");
  co_return result;
}

}  // namespace sivo::operator_
