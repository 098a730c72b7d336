// The direct tool loop: the last link of the fast-path chain, for a small request no direct
// generator finished. In at most three attempts the model is asked, with a short fixed tool list
// (bash, write_file, read_file, list_files, count_lines) and no plan or history, for the calls that
// do the whole task at once; each call runs through the run's own tool executor (its screens, the
// shell sandbox and consent) in the run's build folder, the panel is told each file the call
// changed, and the attempt is checked for completeness. A complete attempt ends the run "done".
// After an incomplete attempt the numbered files whose content must be their own names are
// completed without the model, and a small web page of named files is written as a static bundle;
// after the last attempt a landing page or the one Python file is written directly, a small web
// page no attempt called a tool for becomes the static bundle, and otherwise the run falls through
// to the rest of its build, which goes on from the last incomplete attempt's calls (the run's
// record of tool use).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operator/entry/fast_paths.h"

namespace sivo::operator_ {

// The five tool schemas the loop offers, in their fixed order.
nlohmann::json direct_loop_tools();

// What the model is asked: the task, the outputs it must produce, and for a page the advice to
// write one self-contained file.
std::string direct_loop_user_text(std::string_view task, const std::vector<std::string>& named_outputs);

// The request of one attempt (1 to 3): tools offered on the first two, the text protocol on the third.
nlohmann::json direct_loop_body(std::string_view model, std::string_view user_text, int attempt);

// The reply's text with any native tool calls turned into the text form the parser reads.
std::string direct_loop_reply_text(const nlohmann::json& response);

// What the completion check reads after an attempt's calls.
struct DirectLoopCheck {
  std::string task;
  std::vector<std::string> named_outputs;  // resolved against the build folder
  std::vector<std::string> files_changed;  // the run's written files
  bool edits_existing_output = false;
  size_t changed_outputs = 0;  // named outputs whose file differs from its stamp at the start
  std::optional<std::vector<std::string>> page_list;  // resolved against the build folder
  std::optional<uint32_t> named_range_count;
  bool run_and_show = false;
  bool bash_used = false;
  // A coding benchmark's own tests ran for its named outputs and every run passed.
  bool tests_ok = false;
};
struct DirectLoopVerdict {
  bool complete = false;
  // Every named output was written (or changed, for an edit): a coding benchmark's tests then run.
  bool outputs_done = false;
  // How many items the request expects, for the incomplete label.
  size_t expected = 0;
};
// Reads the files named in `check` (blocking).
DirectLoopVerdict check_direct_loop_attempt(const DirectLoopCheck& check);

// The numbered-file content rule: a numbered file holds its own file name.
std::string numbered_file_content(std::string_view path);
// Whether the request asks that each numbered file hold its own name.
bool wants_filename_content(std::string_view task);

// The loop and its recoveries for a run whose chain found no generator: the run's end, or nothing
// when the run goes on to the rest of its build.
boost::asio::awaitable<std::optional<FastPathEnd>> direct_tool_loop_route(server::AppState& state,
                                                                          const OperatorServices& services,
                                                                          Run& run, FastPathFacts facts,
                                                                          std::filesystem::path build_dir);

}  // namespace sivo::operator_
