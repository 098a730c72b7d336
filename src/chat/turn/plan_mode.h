// "/plan <task>": a short research loop on the operator's model that may only read (files, folder
// listings, content search, web search and page fetches through the node's one fetcher), sees what
// it read, and ends with a structured plan, which is the turn's reply. Nothing is handed to the
// operator and nothing on the machine changes: any other tool the model asks for is answered with a
// refusal and not run.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/request_context.h"
#include "core/result.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::chat {

inline constexpr int kPlanModeIterations = 10;

// The task of a "/plan " message (case-sensitive, with its blank); nothing for any other message.
std::optional<std::string> plan_mode_task(std::string_view message);

// Whether plan mode runs the tool (read_file, list_files, search_content, web_search, web_fetch).
bool is_plan_mode_tool(std::string_view name);

// The model call and the tool runner plan mode goes through.
struct PlanModeServices {
  // One model call with the request body; the reply's JSON (its "message" holds the text and any
  // native tool calls).
  std::function<boost::asio::awaitable<Result<nlohmann::json>>(nlohmann::json)> call_model;
  // One allowed tool call; its result text, errors included.
  std::function<boost::asio::awaitable<std::string>(std::string, nlohmann::json)> run_tool;
};

// The loop: at most ten model calls; each call's allowed tools run in order and their clipped
// results go back in one user message. The final text: the first reply without a tool call, or
// "Plan mode model error: <error>", or the maximum-iterations line.
boost::asio::awaitable<std::string> run_plan_mode(const PlanModeServices& services, std::string task);

// The node's services: the operator's model for the account (its traced call), and the tools in
// the read-only explorer role of a run of that account.
PlanModeServices node_plan_mode_services(server::AppState& state, const RequestContext& ctx,
                                         std::string task);

}  // namespace sivo::chat
