// The verification agent: a short model loop with read and test tools only, whose brief is to
// break the work just done, ending in a text that begins "VERDICT: PASS" or "VERDICT: FAIL". A
// task that only asks whether a file exists and holds some exact text is answered by reading the
// file, with no model call.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace sivo::operator_ {

// What the agent reaches of the node: the run's model, the tool executor in the tester's role and
// the files the caller may read.
class VerificationServices {
 public:
  virtual ~VerificationServices() = default;
  // One model call with the request body: the reply's JSON, or the failure.
  virtual boost::asio::awaitable<Result<nlohmann::json>> call_model(nlohmann::json body) = 0;
  // One tool call in the tester's role: the tool's output.
  virtual boost::asio::awaitable<std::string> run_tool(std::string tool, nlohmann::json args) = 0;
  // The text of a file the task names (the fast path), confined to the folders the caller may read.
  virtual Result<std::string> read_file(const std::string& path) = 0;
  // Told of every command the shell screen refused (the command and the refusal), for the audit
  // log; by default not recorded.
  virtual boost::asio::awaitable<void> audit_refusal(std::string command, std::string reason);

  std::string model;                // the operator's model, trimmed; empty: none is configured
  bool permissions_bypass = false;  // what the shell screen is told
  std::string home;                 // what a leading "~/" of a named file stands for; empty: kept
};

// The first path-like word of a text ("/", "~/", or a drive form, not a URL or a route),
// punctuation trimmed.
std::optional<std::string> first_path_mention(std::string_view text);
// The literal text a request asks for after "exactly this content:", "with this content:" or
// "exact content:", quotes and code fences stripped.
std::optional<std::string> exact_content_asked(std::string_view text);

// The verdict text of the work `task` describes, the files it changed, in at most `limit` model
// calls. Every failure is a text: a model error has no "VERDICT:" prefix.
boost::asio::awaitable<std::string> run_verification_agent(VerificationServices& services, std::string task,
                                                           std::vector<std::string> files, uint32_t limit);

// "PASS" when the text holds "VERDICT: PASS", else "FAIL".
std::string verification_verdict_word(std::string_view text);

}  // namespace sivo::operator_
