// A sub-agent: a small tool-using model loop for one focused side task, much lighter than a
// sub-operator. No session, no events, no worktree: a fixed list of allowed tools, a small number
// of model turns, and one text as its result (a model error or a missing model becomes that text).
// Also the reply readings such loops share.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace sivo::operator_ {

// What a sub-agent reaches of the node: the run's model and tool doors, and the facts its set-up
// reads.
class SubAgentServices {
 public:
  virtual ~SubAgentServices() = default;
  // One model call with the request body: the reply's JSON, or the failure.
  virtual boost::asio::awaitable<Result<nlohmann::json>> call_model(nlohmann::json body) = 0;
  // One tool call through the run's executor: the tool's output.
  virtual boost::asio::awaitable<std::string> run_tool(std::string tool, nlohmann::json args) = 0;
  // The files the sub-agent's tool calls have written so far.
  virtual std::vector<std::string> written_files() const = 0;
  // Told of every command the shell screen refused (the command and the refusal), for the audit
  // log; by default not recorded.
  virtual boost::asio::awaitable<void> audit_refusal(std::string command, std::string reason);

  std::string operator_model;  // the operator's model; empty: none is configured
  std::string support_model;   // the support model setting; empty: none is configured
  bool changes_no_files = false;  // the run's pre-read says the task changes no files
  bool permissions_bypass = false;  // what the shell screen is told
  bool python = true;               // a Python interpreter is available
  std::string home;                 // what "~/" names in the task
};

struct SubAgentTask {
  std::string task;
  std::vector<std::string> allowed_tools;  // in the order the prompt lists them
  uint32_t max_iterations = 2;
};

// The sub-agent's result text after at most `max_iterations` model calls.
boost::asio::awaitable<std::string> run_sub_agent(SubAgentServices& services, SubAgentTask task);

// "- <tool>" for each allowed tool in order, leaving out compute and python without an interpreter.
std::vector<std::string> agent_tool_lines(const std::vector<std::string>& allowed, bool python);

// The reply's message content, else its reasoning text (a chat reply or a choices list).
std::string reply_text_or_reasoning(const nlohmann::json& reply);
// The reply's message carries native tool calls.
bool reply_has_tool_calls(const nlohmann::json& reply);
// Trimmed, each run of white space one blank; a longer result than `limit` characters keeps its
// first `limit` - 3 and "...".
std::string squash_whitespace_and_truncate(std::string_view text, size_t limit);

}  // namespace sivo::operator_
