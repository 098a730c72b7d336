// After a Python project that is not red, one more question to the model: does the code do what
// the task asked? A gap it can point at becomes a warning; a gap that names only functions or
// classes the code does define is dropped as a false alarm. A project with no gap is distilled
// into a short reusable skill note in the learned-skills folder, never overwriting one. Both are
// best effort: any failure ends the step quietly and never changes the build's result.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "operator/builder/python_project/python_project.h"
#include "operator/pipeline_steps/step_callables.h"

namespace sivo::operator_::builder::python_project {

using AskModel = pipeline_steps::ModelCall;

// The gap a review reply reports, checked against the accepted files; none for "OK"-like replies,
// replies without "gap", a gap text outside 5 to 399 bytes, or a false alarm.
std::optional<std::string> review_gap(std::string_view reply, const std::vector<ProjectFile>& accepted);
nlohmann::json review_body(const std::string& model, std::string_view request,
                           const std::vector<ProjectFile>& accepted);
boost::asio::awaitable<std::optional<std::string>> review_project_intent(AskModel ask, std::string model,
                                                                         std::string request,
                                                                         std::vector<ProjectFile> accepted);

// The note's name from the request's first four telling words ("python-inventory-manager-tests").
std::string skill_slug(std::string_view request);
// The note the model wrote, when it is one: more than 59 bytes, a "#" title, no tool-call text,
// and nothing the learned-text screen quarantines (later prompts read it).
std::optional<std::string> accepted_skill_note(std::string_view reply);
// Writes "<slug>.md" in `folder` (created private) as a new private file when the request has 30
// characters or more, the slug is not empty and nothing of that name exists; the written path,
// else none.
boost::asio::awaitable<std::optional<std::filesystem::path>> distill_project_skill(
    AskModel ask, std::string model, std::string request, std::string summary, std::filesystem::path folder);

}  // namespace sivo::operator_::builder::python_project
