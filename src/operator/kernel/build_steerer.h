// The build steerer: a small local model's one-shot second opinion between the turns of a build.
// Given the goal, the files present and the recent steps it suggests the single best next tool
// call (a tool name, an optional path and one sentence). It only asks and records: every answered
// question is appended to the steering log; a lane that is down, slow or answers without a tool
// name gives no suggestion, and the caller carries on.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operator/kernel/completion_review.h"

namespace sivo::operator_::kernel {

struct SteerInput {
  std::string request;
  std::vector<std::string> files;
  std::vector<std::string> steps;  // the recent steps, oldest first
  std::optional<std::string> last_detail;
  std::string session_id;
};

struct SteerSuggestion {
  std::string name;
  std::optional<std::string> path;
  std::string say;
};

// The goal the steerer reads: the text after the first "## Operator request" heading, cut before a
// line that starts with "[" or "STEER", on one line, 400 characters.
std::string steer_goal(std::string_view request);
// The whole prompt.
std::string build_steer_prompt(const SteerInput& in);
// The suggestion in an answer: the object from its first "{" to its last "}" with a tool name.
std::optional<SteerSuggestion> read_steer_answer(std::string_view content);

// The suggested path when it fits the run: equal to a listed file, or a listed file has its name,
// or the request or a recent call line holds its name; when two listed files share its name, only
// an exact one. None for an empty path or one that fits nothing.
std::optional<std::string> match_tool_path_to_files(std::string_view path,
                                                    const std::vector<std::string>& files,
                                                    std::string_view request,
                                                    const std::vector<std::string>& lines);

// Asks the agentic lane (192 tokens at temperature 0, the lane's own time limit) and appends the
// question and answer to "sivo_agentic_steers.jsonl" in the lane's log folder.
boost::asio::awaitable<std::optional<SteerSuggestion>> ask_build_steerer(ReviewLane& lane, SteerInput in);

}  // namespace sivo::operator_::kernel
