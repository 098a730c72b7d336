// A small model's fix of one source file that a named test shows failing ("tests/test_calc.py
// fails; fix calc.py"). A model of about two billion parameters wrote prose for minutes in the
// code road's research turn and never reached a change. Here the node does what the model cannot:
// it reads the test and the source, runs the tests, and asks the model for one thing only, the
// whole fixed file, held to a schema of that one field; it writes the answer, runs the tests again
// and feeds their failure back a few times. The project's tests decide the run.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "operator/entry/code_task_planning.h"

namespace sivo::operator_ {

// The answers the model gets for one fix before the run stops.
inline constexpr size_t kSmallFixAttempts = 3;

// The test and the source file a request names, relative to the project: exactly one Python test
// file ("test_*.py" or "*_test.py") and exactly one other Python file, both regular files of at
// most 16 KiB inside the project. None for any other request.
struct SmallFix {
  std::filesystem::path test;
  std::filesystem::path source;
};
std::optional<SmallFix> small_fix_of(std::string_view request, const std::filesystem::path& project);

// The request for one answer: a short system text with one worked example, the person's request,
// the test, the source as it was and what the tests said, then the answers tried since and what came of each
// (`tried`, the turns small_fix_retry gives), held by the engine to {"content": <the whole file>} with no
// tool offered.
nlohmann::json small_fix_body(std::string_view model, std::string_view request, const SmallFix& fix,
                              std::string_view test_text, std::string_view source_text,
                              std::string_view failure,
                              const nlohmann::json& tried = nlohmann::json::array());

// The two turns one tried answer adds: the answer, and what came of it (the file left unchanged,
// or the tests' failure after it was written to `source`) with the ask to answer again.
nlohmann::json small_fix_retry(std::string_view answer, std::string_view source, std::string_view command,
                               std::string_view failure, bool unchanged);

// The whole file the reply holds (its content's "content" field); none when the reply is not that.
std::optional<std::string> small_fix_content(const nlohmann::json& reply);

// The fix carried out for the run in `p.project`: the tests run first (a fix whose tests already
// pass, or that have no test command, is left to the code road: false), then up to
// kSmallFixAttempts answers written and tested. Sets the run's status and summary: "done" when the
// project's tests pass, else "incomplete" with the source put back as it was and a verdict that
// names what was tried. `plan` gets the test command for the closing gates.
boost::asio::awaitable<bool> run_small_fix(PipelineRun& p, const std::string& model, const SmallFix& fix,
                                           CodePlan& plan);

}  // namespace sivo::operator_
