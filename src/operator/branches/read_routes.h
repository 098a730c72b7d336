// The read-only answer routes of an operator run: a review of code the request names, a question
// answered from the local files or folders it names, and a question answered from one web page.
// None builds or writes anything; each reads what it needs (files through the read screen of the
// run's own read_file tool, the page through the one outbound fetcher), makes at most one model
// call without tools, and hands back the answer with no changed files and status "done". When the
// run's model is a remote provider's, the person is asked before any file text is sent to it; a
// refusal sends nothing. The run's closing sends the panel's terminal event.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "operator/run/operator_result.h"
#include "operator/run/run_context.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::operator_ {

struct ReadRouteInput {
  std::shared_ptr<RunContext> run;
  std::string model;                     // the run's model
  std::string request;                   // the request text the route answers
  std::filesystem::path project_folder;  // where relative paths are looked up
  std::filesystem::path data_dir;        // the node's data folder, which no read reaches
  std::string home;                      // what "~/" names
  bool remote_model = false;             // the run's model is a remote provider's
};

// The request read says it reviews existing work, and its text names code to review.
bool request_is_code_review(std::string_view request, const RequestRead& read);
// A read-and-report request about local paths: no app control, no web target, not a desktop run,
// and at least one candidate path.
bool request_is_local_read(std::string_view request, const RequestRead& read,
                           std::optional<bool> desktop_verdict = std::nullopt);
// A read-and-report request about a web page with an address, not a desktop run.
bool request_is_web_read(std::string_view request, const RequestRead& read,
                         std::optional<bool> desktop_verdict = std::nullopt);

// The system text of the direct answer: the security contract and the operator's answering persona.
std::string direct_answer_system_text();
// The reviewer's instructions that follow the security contract in the review's system message.
std::string_view code_reviewer_prompt();

boost::asio::awaitable<OperatorResult> answer_code_review(server::AppState& state, ReadRouteInput input);
boost::asio::awaitable<OperatorResult> answer_local_read(server::AppState& state, ReadRouteInput input);
boost::asio::awaitable<OperatorResult> answer_web_read(server::AppState& state, ReadRouteInput input);

}  // namespace sivo::operator_
