// The operator's direct answer: one tool-free model call whose system message is the security
// contract, the operator's answering persona and the preferences the person's memory holds for
// the run's account, and whose user message is the caller's prompt. The read routes answer with
// it once they have read the files or fetched the page.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/result.h"
#include "operator/run/run_context.h"

namespace sivo::operator_ {

struct OperatorServices;

// The persona's system text followed, when there are lines, by "The user's learned preferences -
// apply them:" and the lines, one per line, with no line break after the last.
std::string direct_answer_system_text_with(const std::vector<std::string>& preference_lines);
// The request body: the model, the system text and the prompt as the two messages, no stream,
// temperature 0.2, at most `num_predict` tokens, no thinking, no tools.
nlohmann::json direct_answer_body(const std::string& model, std::string system, std::string prompt,
                                  int num_predict = 512);
// The reply's "/message/content" text, trimmed; empty when it has none.
std::string direct_answer_text(const nlohmann::json& reply);

// The answer to `prompt` on `model` through the run's model door, with the run account's learned
// preferences (read in the database the services reach); a failed call gives its error's text.
boost::asio::awaitable<Result<std::string>> answer_with_learned_preferences(const OperatorServices& services,
                                                                            std::shared_ptr<RunContext> run,
                                                                            std::string model,
                                                                            std::string prompt);

}  // namespace sivo::operator_
