// The verification agent: a short model loop with read and test tools only, whose brief is to
// break the work just done, ending in a text that begins "VERDICT: PASS" or "VERDICT: FAIL". A
// task that only asks whether a file exists and holds some exact text is answered by reading the
// file, with no model call.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace sivo::operator_ {

struct VerificationServices {
  std::string model;  // the operator's model, trimmed; empty: none is configured
  // One model call with the request body: the reply's JSON, or the failure.
  std::function<boost::asio::awaitable<Result<nlohmann::json>>(nlohmann::json body)> call_model;
  // One tool call in the tester's role: the tool's output.
  std::function<boost::asio::awaitable<std::string>(std::string tool, nlohmann::json args)> run_tool;
  // The text of a file the task names (the fast path), confined to the folders the caller may read.
  std::function<Result<std::string>(const std::string& path)> read_file;
  bool permissions_bypass = false;  // what the shell screen is told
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
